#include "base/wake_signal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace asio = boost::asio;

void WakeSignal::raise() {
    // The flag first: a sleeper that looks after the cancel below ran sees
    // it; one already waiting is woken by the cancel, which the strand
    // orders after the sleeper's look and the start of its wait.
    pending_.store(true);
    std::shared_ptr<Sleeper> s;
    {
        std::lock_guard l(m_);
        s = sleeper_.lock();
    }
    if (s) asio::post(s->strand, [s] { s->timer.cancel(); });
}

asio::awaitable<bool> WakeSignal::sleep_until(std::chrono::steady_clock::time_point deadline) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Sleeper> s;
    {
        std::lock_guard l(m_);
        s = sleeper_.lock();
        if (!s) {
            s = std::make_shared<Sleeper>(ex);
            sleeper_ = s;
        }
    }
    // From here to the start of the wait the coroutine runs on the strand.
    co_await asio::post(s->strand, asio::use_awaitable);
    if (take()) co_return true;
    s->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return take();
}

}  // namespace tarnwick
