// The companion chat's turns, `chat_turns`, as the features that read them
// see them: the chat's own fold of its conversations, the distilled facts'
// check against what the user said, and the chronicle's wiki fold and
// memory of the user's own recent words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

struct ChatTurnRow {
    std::int64_t turn_id = 0;
    std::optional<std::string> thread_id;
    std::string role;
    std::string content;
    std::int64_t created_at = 0;
    std::string origin;
};

// The turns the chat's fold has not folded yet, oldest first, at most `limit`.
Result<std::vector<ChatTurnRow>> unfolded_chat_turns(Connection& c, std::int64_t limit);
// The user's turns created from `from` to `to` (both included), oldest
// first; the role in any case.
Result<std::vector<ChatTurnRow>> user_turns_between(Connection& c, std::int64_t from, std::int64_t to);
// The user's own chat turns (not imported ones) the wiki fold has not
// consumed and that are not parked at `now`, oldest first, at most `limit`.
Result<std::vector<ChatTurnRow>> unconsumed_user_chat_turns(Connection& c, std::int64_t now, std::int64_t limit);
// The text of the user's own chat turns created at or after `since`,
// newest first, at most `limit`.
Result<std::vector<std::string>> user_chat_texts_since(Connection& c, std::int64_t since, std::int64_t limit);

}  // namespace tarnwick::db
