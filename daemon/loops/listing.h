// The short list of open loops that the API returns: open, fresh and
// admitted as real work, with the user's own due times and deferrals applied,
// due-soon loops first, at most 30; a loop seen in a webmail page points at
// the exact message or at a search for it in the same account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/loops/hooks.h"
#include "daemon/loops/store.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

inline constexpr std::size_t kListedLoops = 30;
// The mail web application's address prefix, up to the account number.
inline constexpr std::string_view kWebmailPrefix = "https://mail.google.com/mail/u/";

std::optional<std::string> webmail_account_prefix(std::string_view url);
std::optional<std::string> webmail_message_id(std::string_view url);
// The words a webmail search link is built from, longest first, at most 5.
std::vector<std::string> link_words(std::string_view evidence);
// The account prefix with its fragment set to a search for the evidence;
// none when the evidence has nothing to search for.
std::optional<std::string> webmail_search_link(std::string_view prefix, std::string_view evidence);

Result<std::vector<LoopRecord>> list_loops_with_evidence(db::Connection& c, const Hooks& h, std::int64_t now);

}  // namespace tarnwick::loops
