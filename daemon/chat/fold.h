// Chat memory, first half: conversation turns waiting in `chat_turns` are
// folded, once settled, into transcript snapshots of the activity record
// (one per conversation), companion chats also into one activity event, and
// the turns are marked folded in the same transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/mutex_variants.h"
#include "base/result.h"
#include "daemon/db/chat_turns.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db
namespace tarnwick::redact {
class Redactor;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::chat_fold {

// The fold reads the database layer's turn as it is.
using ChatTurnRow = db::ChatTurnRow;

struct ConversationGroup {
    std::string key;
    std::string origin;
    std::vector<ChatTurnRow> turns;
};

struct FoldedSnapshot {
    std::string snapshot_id;
    std::string content;
    bool is_new = false;
};

struct FoldOutcome {
    std::vector<FoldedSnapshot> snapshots;
    std::uint64_t turns = 0;
    std::uint64_t pruned = 0;
};

struct Transcript {
    std::string title;
    std::string url;
    std::string text;
};

// ASCII letters, digits and "-._~" kept, anything else one "-"; "thread"
// when empty; at most 120 bytes.
std::string sanitize_thread_id(std::string_view id);
// Title, address and text (before redaction) of one conversation.
Transcript build_transcript(const ConversationGroup& g);
// Display name of an import source id ("chatgpt" -> "ChatGPT"); other ids as
// they are.
std::string import_source_label(std::string_view id);

// The fold lock itself, for a writer of many turns (the import): held
// from its first written turn until it has folded them, every other pass
// waits, so none takes its turns between the two and its report counts
// every transcript it made. Passes on the holding thread go ahead.
std::unique_lock<RecursiveMutex> hold();

// One pass over every pending turn (at most 2000), under the fold lock.
Result<FoldOutcome> fold_pending(db::Db& db, const redact::Redactor& redactor, std::int64_t now,
                                 std::uint64_t activity_cap);
// The same restricted to one thread; folds it only when its last turn is
// the assistant's. Fails with "thread_id must be non-empty" for a blank id.
Result<FoldOutcome> fold_thread(db::Db& db, const redact::Redactor& redactor, std::int64_t now,
                                std::uint64_t activity_cap, std::string_view thread_id);

// What to do with each transcript written (index or refresh its vector).
using OnFolded = std::function<void(const FoldedSnapshot&)>;

// The background fold: a pass at once, then every 300 s.
boost::asio::awaitable<void> run_task(std::shared_ptr<db::Db> db, std::shared_ptr<state::AppState> app,
                                      BlockingPool& pool, std::uint64_t activity_cap, OnFolded on_folded);

// Folds the conversation of a nudge that was just shown ("nudge-" + id);
// a failure leaves it to the periodic fold.
boost::asio::awaitable<void> nudge_transcript_fold_task(std::shared_ptr<db::Db> db,
                                                        std::shared_ptr<state::AppState> app, BlockingPool& pool,
                                                        std::uint64_t activity_cap, std::string thread_id,
                                                        OnFolded on_folded);

}  // namespace tarnwick::chat_fold
