#include "daemon/body/pipeline.h"

#include "base/exception_text.h"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace tarnwick::body {

namespace asio = boost::asio;

namespace {

const log::Logger& pipeline_log() {
    static const auto l = log::get("tarnwick_d::body");
    return l;
}

}  // namespace

asio::awaitable<void> run_pipeline(std::shared_ptr<db::Db> db, std::shared_ptr<BodyState> state,
                                   std::filesystem::path identity_path, BlockingPool* blocking, PipelineTiming timing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timing.start_delay);
    co_await timer.async_wait(asio::use_awaitable);
    pipeline_log().info("Body pipeline scheduler started");
    db::Db* d = db.get();  // kept alive by this frame (see run_blocking)
    BodyState* s = state.get();
    const std::filesystem::path* id = &identity_path;
    for (;;) {
        try {
            const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            auto r = co_await run_blocking(*blocking, [d, s, id, now] { return sweep(*d, *s, *id, now); });
            if (!r)
                pipeline_log().warn("body sweep failed (will retry next tick): {}", r.error().message());
            else if (r->fitted > 0 || r->rows > 0)
                pipeline_log().info("body sweep complete surfaces={} fitted={} rows={} with_body={}", r->surfaces, r->fitted,
                              r->rows, r->with_body);
        } catch (...) {
            rethrow_if_closed(std::current_exception());
            pipeline_log().warn("body sweep task threw an exception: {}", exception_text(std::current_exception()));
        }
        timer.expires_after(timing.period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarnwick::body
