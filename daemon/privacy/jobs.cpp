#include "daemon/privacy/jobs.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "core/privacy/redact.h"
#include "daemon/db/pool.h"
#include "daemon/privacy/blacklist_cleanup.h"
#include "daemon/privacy/redact_backfill.h"
#include "daemon/privacy/vectors.h"
#include "daemon/runtime/shutdown.h"
#include "daemon/runtime/state.h"

namespace tarnwick::privacy {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d");
    return l;
}

bool model_loaded(const JobInputs& in) { return in.vectors && in.vectors->ready && in.vectors->ready(); }

asio::awaitable<void> sleep_for(steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// The wait before the work: a fixed delay that shut-down does not cut
// short, then, with vector search on, up to the embedder wait for the model.
// False when shut-down was requested meanwhile.
asio::awaitable<bool> wait_before_work(const JobInputs& in) {
    co_await sleep_for(in.timing.initial_delay);
    if (in.enable_vector_search) {
        const auto deadline = steady_clock::now() + in.timing.embedder_wait;
        while (!model_loaded(in) && steady_clock::now() < deadline) {
            if (in.shutdown->requested()) co_return false;
            co_await sleep_for(in.timing.embedder_poll);
        }
    }
    co_return !in.shutdown->requested();
}

}  // namespace

bool redact_backfill_wanted(db::Db& db, bool redaction_enabled) {
    if (!redact_backfill::is_due(db)) return false;
    if (!redaction_enabled) {
        logger().info("redact backfill skipped: masking is disabled in config");
        return false;
    }
    return true;
}

asio::awaitable<Result<void>> redact_backfill_task(JobInputs in, std::filesystem::path identity_path) {
    if (!co_await wait_before_work(in)) co_return Result<void>{};
    const bool vector_refresh = in.enable_vector_search && model_loaded(in);
    const auto t0 = steady_clock::now();
    auto redactor = in.state->redactor();
    redact_backfill::RunOptions opts;
    opts.vectors = vector_refresh ? in.vectors.get() : nullptr;
    opts.identity_path = identity_path;
    auto flag = in.shutdown;
    opts.stopping = [flag] { return flag->requested(); };
    opts.pause = in.timing.batch_pause_backfill;
    db::Db* d = in.db.get();
    const redact::Redactor* r = redactor.get();
    const redact_backfill::RunOptions* o = &opts;
    auto job = [d, r, o] { return redact_backfill::run(*d, *r, *o); };
    Result<redact_backfill::BackfillReport> out;
    try {
        out = co_await run_blocking(*in.blocking, job);
    } catch (const std::exception& e) {
        logger().warn("redact backfill task threw an exception: {}", e.what());
        co_return Result<void>{};
    }
    if (!out) {
        logger().warn("redact backfill failed (retries next boot): {}", out.error().to_string());
    } else if (out->interrupted) {
        logger().info("redact backfill cancelled by shutdown; resumes next boot");
    } else {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t0).count();
        logger().info(
            "redact backfill complete scanned={} changed={} snapshots={} chronicles={} identity={} "
            "vector_refreshed={} elapsed_ms={}",
            out->scanned, out->changed, out->snapshots, out->chronicles, out->identity, vector_refresh, ms);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> blacklist_cleanup_task(JobInputs in) {
    if (!co_await wait_before_work(in)) co_return Result<void>{};
    const bool vector_refresh = in.enable_vector_search && model_loaded(in);
    // A copy: rule changes made while the pass runs do not affect it.
    const auto rules = in.state->blacklist_rules();
    blacklist_cleanup::RunOptions opts;
    opts.vectors = vector_refresh ? in.vectors.get() : nullptr;
    auto flag = in.shutdown;
    opts.stopping = [flag] { return flag->requested(); };
    opts.pause = in.timing.batch_pause_cleanup;
    db::Db* d = in.db.get();
    const auto* rl = &rules;
    const blacklist_cleanup::RunOptions* o = &opts;
    auto job = [d, rl, o] { return blacklist_cleanup::run(*d, *rl, *o); };
    Result<blacklist_cleanup::CleanupReport> out;
    try {
        out = co_await run_blocking(*in.blocking, job);
    } catch (const std::exception& e) {
        logger().warn("blacklist cleanup task threw an exception: {}", e.what());
        co_return Result<void>{};
    }
    if (!out)
        logger().warn("blacklist cleanup failed (retries next boot): {}", out.error().to_string());
    else if (out->cancelled)
        logger().info("blacklist cleanup cancelled by shutdown; resumes next boot");
    co_return Result<void>{};
}

}  // namespace tarnwick::privacy
