#include "base/wake_signal.h"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace asio = boost::asio;

void WakeSignal::raise() {
    MutexLock l(m_);
    pending_ = true;
    // The wait was started under this mutex, so it is either registered
    // (and ends now) or not begun (and its start sees the flag).
    if (waiting_) waiting_->cancel();
}

bool WakeSignal::take() {
    MutexLock l(m_);
    return std::exchange(pending_, false);
}

asio::awaitable<bool> WakeSignal::sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // Unpublishes the timer before it is destroyed, also when the sleeping
    // coroutine is destroyed with its io_context without resuming.
    struct Unpublish {
        WakeSignal* s;
        ~Unpublish() {
            MutexLock l(s->m_);
            s->waiting_ = nullptr;
        }
    } unpublish{this};
    // Completes with nothing: a deadline and a raise both end the sleep,
    // and the flag says which.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, &timer](auto handler) {
            // The sleeper resumes on its own executor, never inside this call.
            const auto ex = asio::get_associated_executor(handler, timer.get_executor());
            MutexLock l(m_);
            if (pending_) {
                // Raised before the sleep began: complete at once.
                asio::post(ex, std::move(handler));
                return;
            }
            waiting_ = &timer;
            timer.async_wait(
                asio::bind_executor(ex, [h = std::move(handler)](boost::system::error_code) mutable { std::move(h)(); }));
        },
        asio::use_awaitable);
    co_return take();
}

asio::awaitable<void> idle_until_dropped() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    for (;;) {
        boost::system::error_code ec;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tarnwick
