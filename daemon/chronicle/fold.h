// The user's chat turns folded into the wiki in batches of 20: the model
// reads them as messages, what it names is merged into the wiki and its
// moments recorded under the hour's "chat-" key; a batch that keeps failing
// is parked so the turns behind it go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/db/chat_turns.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/wiki_mention.h"

namespace tarnwick::chronicle {

struct Context;

using ChatTurn = db::ChatTurnRow;
// The 20 oldest user chat turns not yet folded and not parked at `now`.
Result<std::vector<ChatTurn>> list_unfolded_chat_turns(db::Connection& c, std::int64_t now);

struct ParkedTurns {
    std::vector<std::int64_t> ids;
    std::int64_t until = 0;
};
// Counts one failure on each turn; parks a refused batch for 30 days, and a
// turn at its third ordinary failure for a day. All or nothing.
Result<std::optional<ParkedTurns>> park_failed_chat_turns(db::Connection& c, const std::vector<std::int64_t>& ids,
                                                          std::string_view reason, std::int64_t now, bool refused);
// Mentions and flags in, then each turn marked consumed.
Result<void> commit_chat_turn_fold(db::Connection& c, const std::vector<wiki::WikiMention>& mentions,
                                   const std::vector<std::pair<std::string, std::string>>& flags,
                                   std::string_view period_key, std::int64_t now,
                                   const std::vector<std::int64_t>& ids);

// One batch; an error only for what the scheduler acts on (sign-in or rate
// limit, the store).
boost::asio::awaitable<Result<void>> fold_chat_turns_into_wiki(const Context& ctx);

}  // namespace tarnwick::chronicle
