// The two one-shot privacy jobs the boot starts in the background: the
// redaction backfill and the blacklist clean-up. Each waits a while after
// boot (and, with vector search on, for the embedding model, so changed or
// deleted rows reach the vector index too), runs its pass on the blocking
// pool and reports the outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/privacy/vectors.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::shutdown {
class Shutdown;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::privacy {

struct JobTiming {
    std::chrono::steady_clock::duration initial_delay = std::chrono::seconds(90);
    std::chrono::steady_clock::duration embedder_wait = std::chrono::seconds(1800);
    std::chrono::steady_clock::duration embedder_poll = std::chrono::seconds(15);
    std::chrono::milliseconds batch_pause_backfill{50};
    std::chrono::milliseconds batch_pause_cleanup{25};
};

struct JobInputs {
    std::shared_ptr<db::Db> db;
    // Empty: no vector is refreshed or removed.
    std::shared_ptr<const VectorUpkeep> vectors;
    std::shared_ptr<shutdown::Shutdown> shutdown;
    std::shared_ptr<state::AppState> state;
    BlockingPool* blocking = nullptr;
    bool enable_vector_search = true;
    JobTiming timing;
};

// Whether the boot starts the backfill: redaction on and the store needs
// a pass. When redaction is off but a pass would be needed, says so.
bool redact_backfill_wanted(db::Db& db, bool redaction_enabled);

boost::asio::awaitable<Result<void>> redact_backfill_task(JobInputs in, std::filesystem::path identity_path);
boost::asio::awaitable<Result<void>> blacklist_cleanup_task(JobInputs in);

}  // namespace tarnwick::privacy
