// What the memory holds about the people a message is addressed to: their
// wiki pages found from the names and addresses of the compose header, and
// per page a dossier of its summary, dated facts, open loops and the user's
// last messages to them, as the memory stood at an optional cut-off time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/rewrite_replies.h"
#include "daemon/db/recipients.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::inline_windows {

// One open loop as the dossier needs it.
struct OpenLoopMention {
    std::optional<std::string> person;
    std::string summary;
    std::int64_t first_seen_at = 0;
};
// The open loops, most recently seen first, at most `limit`; filled by the
// wiring from the loops store.
using OpenLoopsReader = std::function<Result<std::vector<OpenLoopMention>>(db::Connection&, std::int64_t limit)>;

struct DossierFact {
    std::string text;
    std::optional<std::string> as_of;
};

struct LastSend {
    std::int64_t at = 0;
    std::string text, grade, app;
};

struct RecipientDossier {
    std::string name, slug, page_type;
    std::vector<std::string> aliases;
    std::string summary;
    std::vector<DossierFact> facts;
    std::vector<std::string> open_loops;
    std::vector<LastSend> last_sends;
    std::string matched_by, matched_query;
};

struct Dossiers {
    std::vector<RecipientDossier> dossiers;
    std::vector<db::RecipientPageMatch> resolved;
};

// At most two resolved pages, each with a dossier when it has anything to
// tell. Without `open_loops` no loop is listed.
Result<Dossiers> recipient_dossiers(db::Connection& c, const std::vector<std::string>& names,
                                    const std::vector<std::string>& emails, std::string_view partner,
                                    std::string_view identity_text, std::optional<std::int64_t> before,
                                    const OpenLoopsReader& open_loops);

// The prompt block about the dossiers, ages counted from `at`; none when no
// dossier has anything to tell.
std::optional<std::string> dossier_block(const std::vector<RecipientDossier>& dossiers, std::int64_t at);

api::DossierReply dossier_reply(const RecipientDossier& d);
api::ResolvedRecipientReply resolved_reply(const db::RecipientPageMatch& m);
nlohmann::json to_json(const RecipientDossier& d);
nlohmann::json to_json(const db::RecipientPageMatch& m);

}  // namespace tarnwick::inline_windows
