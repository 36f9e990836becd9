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

// Lives in an io_context as a service of it, so it exists for as long as any
// sleep on that context can; it closes when the context begins to shut down.
class WakeSignal::Gate : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit Gate(asio::execution_context& ctx) : service(ctx) {}

    // Cancels `timer` unless the context is shutting down; then the
    // shutdown itself drops the wait with its coroutine.
    void cancel(asio::steady_timer& timer) {
        ReaderLock l(m_);  // raisers of different signals go on side by side
        if (!closed_) timer.cancel();
    }

private:
    void shutdown() override {
        WriterLock l(m_);
        closed_ = true;
    }

    SharedMutex m_;  // taken after a WakeSignal's own mutex
    bool closed_ GUARDED_BY(m_) = false;
};

asio::execution_context::id WakeSignal::Gate::id;

void WakeSignal::raise() {
    MutexLock l(m_);
    pending_ = true;
    // The wait was started under this mutex, so it is either registered
    // (and ends now) or not begun (and its start sees the flag). The gate
    // is alive while `waiting_` is set: the sleep's coroutine, which clears
    // it, ends before its context's services are destroyed.
    if (waiting_) gate_->cancel(*waiting_);
}

bool WakeSignal::take() {
    MutexLock l(m_);
    return std::exchange(pending_, false);
}

asio::awaitable<bool> WakeSignal::sleep_until(std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    // After the timer, whose making adds the reactor: the gate is then the
    // newer service and shuts down first.
    Gate& gate = asio::use_service<Gate>(asio::query(executor, asio::execution::context));
    // Unpublishes the timer before it is destroyed, also when the sleeping
    // coroutine is destroyed with its io_context without resuming.
    struct Unpublish {
        WakeSignal* s;
        ~Unpublish() {
            MutexLock l(s->m_);
            s->waiting_ = nullptr;
            s->gate_ = nullptr;
        }
    } unpublish{this};
    // Completes with nothing: a deadline and a raise both end the sleep,
    // and the flag says which.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, &timer, &gate](auto handler) {
            // The sleeper resumes on its own executor, never inside this call.
            const auto ex = asio::get_associated_executor(handler, timer.get_executor());
            MutexLock l(m_);
            if (pending_) {
                // Raised before the sleep began: complete at once.
                asio::post(ex, std::move(handler));
                return;
            }
            waiting_ = &timer;
            gate_ = &gate;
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
