#include "daemon/send/scheduler.h"

// g++ 12 misreads Asio's recycling allocator for large coroutine frames as a
// mismatched new/delete pair; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/clock.h"
#include "daemon/send/boot_passes.h"

#include "base/exception_text.h"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace tarnwick::send {

namespace asio = boost::asio;

namespace {

const log::Logger& scheduler_log() {
    static const auto l = log::get("tarnwick_d::send_commit");
    return l;
}

}  // namespace

CycleResult send_commit_cycle(SendContext& ctx, std::int64_t now, std::int64_t settle_secs) {
    CycleResult r;
    DetectInputs in;
    if (ctx.observations) in.observations = ctx.observations(now);
    if (ctx.user_name) in.user_name = ctx.user_name();
    in.body_for = ctx.body_for;
    r.sends = detect_sends(*ctx.db, *ctx.keys, in, now, settle_secs);
    r.paired = pair_deliveries_with_sends(*ctx.db, now, ctx.events);
    r.resolved = resolve_unpaired_deliveries(*ctx.db, now);
    return r;
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now) {
    if (period <= std::chrono::steady_clock::duration::zero()) return now;
    if (due > now) return due;
    return due + ((now - due) / period + 1) * period;
}

asio::awaitable<void> run_send_commit(std::shared_ptr<SendContext> ctx, BlockingPool* blocking, SendTiming timing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timing.start_delay);
    co_await timer.async_wait(asio::use_awaitable);
    SendContext* c = ctx.get();  // kept alive by this frame (see run_blocking)
    try {
        const std::int64_t boot_now = unix_now();
        const BootOutcome boot =
            co_await run_blocking(*blocking, [c, boot_now] { return run_boot_send_passes(*c->db, boot_now); });
        if (!boot.repair) scheduler_log().warn("send_commit: send-pair repair failed: {}", boot.repair.error().message());
        if (!boot.quarantined)
            scheduler_log().warn("send_commit: send-pair quarantine failed: {}", boot.quarantined.error().message());
        else if (*boot.quarantined > 0)
            scheduler_log().info("send_commit: tainted send pairs quarantined from the style learner rows={}", *boot.quarantined);
    } catch (...) {
        rethrow_if_closed(std::current_exception());
        scheduler_log().warn("send_commit: send-pair repair threw an exception: {}", exception_text(std::current_exception()));
    }
    scheduler_log().info("Send-commit scheduler started");
    const auto first = std::chrono::steady_clock::now();
    auto due = first;
    const std::int64_t settle = timing.settle_secs;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        const std::int64_t now = unix_now();
        CycleResult r;
        bool ok = true;
        try {
            r = co_await run_blocking(*blocking, [c, now, settle] { return send_commit_cycle(*c, now, settle); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            scheduler_log().warn("send_commit: pass threw an exception: {}", exception_text(std::current_exception()));
            ok = false;
        }
        if (ok) {
            if (r.sends > 0) scheduler_log().info("send_commit: sends recorded events={}", r.sends);
            if (!r.paired) {
                scheduler_log().warn("send_commit: pairing pass failed: {}", r.paired.error().message());
            } else if (*r.paired > 0) {
                scheduler_log().info("send_commit: deliveries paired with sends pairs={}", *r.paired);
                if (c->on_paired) c->on_paired();
            }
            if (!r.resolved)
                scheduler_log().warn("send_commit: unpaired-resolution sweep failed: {}", r.resolved.error().message());
            else if (*r.resolved > 0)
                scheduler_log().info("send_commit: deliveries resolved unpaired resolved={}", *r.resolved);
        }
        due = next_tick(due, timing.period, std::chrono::steady_clock::now());
    }
}

}  // namespace tarnwick::send
