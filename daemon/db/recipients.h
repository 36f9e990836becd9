// Who a message is addressed to, in the wiki: the user's own pages named by
// the identity text, the pages of a message's recipients found by e-mail
// address or name, and the user's earlier messages to one conversation
// partner. All run on a connection the caller has checked out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// The slugs of the wiki pages that stand for the user (at most three), from
// the "Name:" and "Email:" lines among the first 10 lines of the identity
// text. Lookup failures are passed over.
std::vector<std::string> identity_pages(Connection& c, std::string_view identity_text);

struct RecipientPageMatch {
    std::string slug;
    std::string query;       // the address or name as the caller gave it
    std::string matched_by;  // "email", "slug", "title" or "alias"
};

// Appends `m` unless its slug is excluded or already listed.
void push_recipient_match(std::vector<RecipientPageMatch>& out, RecipientPageMatch m,
                          const std::vector<std::string>& excluded);

// At most two pages: addresses first (by alias), then names while fewer
// than two are found. The first lookup error ends the call.
Result<std::vector<RecipientPageMatch>> wiki_pages_for_emails(Connection& c, const std::vector<std::string>& names,
                                                             const std::vector<std::string>& emails,
                                                             const std::vector<std::string>& excluded);

struct PartnerMessage {
    std::string text;
    std::string grade;
    std::string app;
    std::int64_t time = 0;
};

// The user's earlier messages to the partner (by page slug or by the
// partner's name), newest first, at most 24, as they stood before `before`.
Result<std::vector<PartnerMessage>> recent_outputs_for_partner(Connection& c, std::string_view partner_slug,
                                                               std::string_view partner_name,
                                                               std::optional<std::int64_t> before);

// Whether the send events recorded for `app` at second `ts` contradict
// `text` as the text that was sent there.
Result<bool> load_send_events_at(Connection& c, std::string_view app, std::int64_t ts, std::string_view text);

}  // namespace tarnwick::db
