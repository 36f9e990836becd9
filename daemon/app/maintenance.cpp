#include "daemon/app/maintenance.h"

#include <malloc.h>

#include "base/exception_text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "daemon/runtime/shutdown.h"

namespace asio = boost::asio;

namespace tarnwick::maintenance {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d");
    return l;
}

}  // namespace

asio::awaitable<Result<void>> checkpoint_loop(std::shared_ptr<db::Db> db, BlockingPool* blocking, Timing timing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The blocking jobs capture plain pointers: this frame keeps what they
    // point at alive, and g++ 12 destroys a lambda written inside a co_await
    // expression twice (a captured shared_ptr would lose two counts per
    // call).
    db::Db* d = db.get();
    for (;;) {
        timer.expires_after(timing.checkpoint_period);
        co_await timer.async_wait(asio::use_awaitable);
        Result<bool> r;
        try {
            r = co_await run_blocking(*blocking, [d] { return db::passive_checkpoint(*d); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            logger().warn("periodic checkpoint task threw an exception: {}", exception_text(std::current_exception()));
            continue;
        }
        if (!r)
            logger().warn("periodic checkpoint failed: {}", r.error().message());
        else if (!*r)
            logger().debug("periodic checkpoint was blocked by another checkpoint and left frames in the WAL");
    }
}

void release_memory(db::Db& db) {
    db.release_idle_memory();
    release_heap();
}

std::size_t held_heap_bytes() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.fordblks;
}

void release_heap() { ::malloc_trim(0); }

ReleaseGate::ReleaseGate(std::chrono::steady_clock::duration tick)
    : quiet_us_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(tick).count()) / 20) {}

ReleaseGate::Release ReleaseGate::tick(std::uint64_t busy_us, std::size_t held_bytes) {
    const std::uint64_t spent = busy_us - seen_;
    seen_ = busy_us;
    if (spent > 0) pending_ = true;
    // Work still going on would read the same pages again at once; but not
    // for ever.
    ++since_release_;
    if (pending_) ++busy_ticks_;
    if (pending_ && (spent <= quiet_us_ || busy_ticks_ >= kBusyTicks)) {
        pending_ = false;
        since_release_ = 0;
        busy_ticks_ = 0;
        return Release::all;
    }
    if (held_bytes < kHeldHeapBytes || since_release_ < kHeapTicks) return Release::none;
    since_release_ = 0;
    return Release::heap;
}

asio::awaitable<Result<void>> memory_release_loop(std::shared_ptr<db::Db> db, BlockingPool* blocking, Timing timing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    db::Db* d = db.get();  // see checkpoint_loop
    ReleaseGate gate(timing.release_tick);
    for (;;) {
        timer.expires_after(timing.release_tick);
        co_await timer.async_wait(asio::use_awaitable);
        const auto release = gate.tick(d->busy_us(), held_heap_bytes());
        if (release == ReleaseGate::Release::none) continue;
        try {
            if (release == ReleaseGate::Release::all)
                co_await run_blocking(*blocking, [d] { release_memory(*d); });
            else
                co_await run_blocking(*blocking, [] { release_heap(); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            logger().warn("memory release threw an exception: {}", exception_text(std::current_exception()));
        }
    }
}

asio::awaitable<Result<void>> deferred_integrity_check(IntegrityCheck check, BlockingPool* blocking,
                                                       std::shared_ptr<shutdown::Shutdown> shutdown, Timing timing,
                                                       std::function<void()> restart_to_repair,
                                                       std::function<void()> gave_up) {
    constexpr int max_attempts = 3;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        auto delay = attempt == 1 ? timing.first_check_delay : timing.later_check_delay;
        if (co_await shutdown->wait_for(delay) || shutdown->requested()) co_return Result<void>{};
        db::DeferredCheckResult result;
        try {
            const IntegrityCheck* c = &check;  // see checkpoint_loop
            result = co_await run_blocking(*blocking, [c] { return (*c)(); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            logger().warn("deferred integrity check task threw an exception: {}", exception_text(std::current_exception()));
            co_return Result<void>{};
        }
        switch (result.outcome) {
            case db::DeferredCheckOutcome::passed:
                co_return Result<void>{};
            case db::DeferredCheckOutcome::failed:
                logger().warn(
                    "deferred integrity check found damage; stopping and starting again to repair the history file");
                if (restart_to_repair) restart_to_repair();
                shutdown->request();
                co_return Result<void>{};
            case db::DeferredCheckOutcome::could_not_run:
                logger().warn("deferred integrity check inconclusive: {} attempt={} max_attempts={}", result.text,
                              attempt, max_attempts);
                break;
        }
    }
    logger().warn("deferred integrity check retry budget exhausted; next boot checks synchronously");
    if (gave_up) gave_up();
    co_return Result<void>{};
}

std::size_t close_storage(BlockingPool* blocking, db::Db& db, std::chrono::milliseconds drain_budget,
                          const std::function<void()>& last_writes) {
    std::size_t left = 0;
    if (blocking) left = blocking->close(drain_budget);
    if (left)
        logger().warn("{} background job(s) still running {} ms into the shut-down; the database refuses their writes",
                      left, drain_budget.count());
    if (last_writes) last_writes();
    db::final_checkpoint(db);
    return left;
}

}  // namespace tarnwick::maintenance
