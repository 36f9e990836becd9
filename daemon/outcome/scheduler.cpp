#include "daemon/outcome/scheduler.h"

#include "base/clock.h"
#include "base/exception_text.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace tarnwick::outcome {

namespace asio = boost::asio;

namespace {

const log::Logger& scheduler_log() {
    static const auto l = log::get("tarnwick_d::inline_outcomes");
    return l;
}

}  // namespace

asio::awaitable<void> run_scheduler(std::shared_ptr<db::Db> db, BlockingPool* blocking, EventSink events,
                                    DecaySweep sweep, std::chrono::seconds period) {
    // The jobs capture plain pointers to this frame's state (see run_blocking).
    db::Db* d = db.get();
    const EventSink* sink = &events;
    const DecaySweep* sw = &sweep;
    {
        const std::int64_t now = unix_now();
        try {
            auto r = co_await run_blocking(*blocking, [d, now] { return verdict_retro_repair(*d, now); });
            if (!r)
                scheduler_log().warn("inline outcomes: verdict retro-repair failed: {}", r.error().message());
            else if (*r)
                scheduler_log().info("inline outcomes: verdict retro-repair applied sent_to_kept={} terminal_to_unseen={}",
                              (*r)->first, (*r)->second);
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            scheduler_log().warn("inline outcomes: verdict retro-repair threw an exception: {}", exception_text(std::current_exception()));
        }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    scheduler_log().info("Inline-outcomes scheduler started");
    bool first_pass = true;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        due += period;
        const std::int64_t now = unix_now();
        PassResult r{std::size_t{0}, std::size_t{0}};
        try {
            r = co_await run_blocking(*blocking, [d, now, sink, sw] { return run_pass(*d, now, *sink, *sw); });
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            scheduler_log().warn("inline outcomes: pass threw an exception: {}", exception_text(std::current_exception()));
            continue;
        }
        if (!r.verdicts)
            scheduler_log().warn("inline outcomes: verdict pass failed: {}", r.verdicts.error().message());
        else if (*r.verdicts > 0)
            scheduler_log().info("inline outcomes: verdicts recorded checked={}", *r.verdicts);
        if (!r.survivals)
            scheduler_log().warn("inline outcomes: survival pass failed: {}", r.survivals.error().message());
        else if (*r.survivals > 0)
            scheduler_log().info("inline outcomes: survival calls recorded settled={}", *r.survivals);
        // Said once, so that whoever reads the log knows the outputs recorded
        // from here on wait for the next pass, a period away.
        if (std::exchange(first_pass, false)) scheduler_log().info("Inline-outcomes scheduler: first pass done");
    }
}

}  // namespace tarnwick::outcome
