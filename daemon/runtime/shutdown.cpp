#include "daemon/runtime/shutdown.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace asio = boost::asio;

namespace tarnwick::shutdown {

std::shared_ptr<Shutdown> Shutdown::create() { return std::shared_ptr<Shutdown>(new Shutdown()); }

void Shutdown::request() {
    std::map<std::uint64_t, Waiter> woken;
    {
        MutexLock lock(mu_);
        requested_.store(true);
        woken.swap(waiters_);
    }
    for (auto& [id, w] : woken) w();
}

std::uint64_t Shutdown::add_waiter(Waiter w) {
    MutexLock lock(mu_);
    if (requested_.load()) {
        lock.unlock();
        w();
        return 0;
    }
    auto id = next_id_++;
    waiters_.emplace(id, std::move(w));
    return id;
}

void Shutdown::remove_waiter(std::uint64_t id) {
    MutexLock lock(mu_);
    waiters_.erase(id);
}

namespace {

// One pending wait: whichever of the signal and the timer comes first takes
// the coroutine's handler and resumes it on the coroutine's own executor.
template <class Handler>
struct PendingWait {
    Mutex mu;
    std::optional<Handler> handler GUARDED_BY(mu);
    explicit PendingWait(Handler h) : handler(std::move(h)) {}
    void finish(bool signalled) {
        MutexLock lock(mu);
        if (!handler) return;
        Handler h(std::move(*handler));
        handler.reset();
        lock.unlock();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), signalled]() mutable { h(signalled); });
    }
};

}  // namespace

namespace {

// Asio initiation objects for the two waits, built as named locals before
// the co_await rather than as lambdas inside it: g++ 12 destroys a temporary
// of aggregate type (a lambda's closure is one) twice when it is created in a
// full-expression with co_await, and these own a shared_ptr.
struct InitiateWait {
    std::shared_ptr<Shutdown> self;
    std::optional<asio::any_io_executor> timer_executor;
    std::chrono::steady_clock::duration timeout{};

    template <class Handler>
    void operator()(Handler handler) const {
        auto pending = std::make_shared<PendingWait<Handler>>(std::move(handler));
        auto id = self->add_waiter([pending] { pending->finish(true); });
        if (id == 0 || !timer_executor) return;
        auto timer = std::make_shared<asio::steady_timer>(*timer_executor, timeout);
        auto s = self;
        timer->async_wait([s, pending, timer, id](const boost::system::error_code&) {
            s->remove_waiter(id);
            pending->finish(false);
        });
    }
};

}  // namespace

asio::awaitable<void> Shutdown::wait() {
    InitiateWait init{shared_from_this(), std::nullopt, {}};
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(init,
                                                                           asio::use_awaitable);
}

asio::awaitable<bool> Shutdown::wait_for(std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    InitiateWait init{shared_from_this(), ex, timeout};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        init, asio::use_awaitable);
}

asio::awaitable<void> listen_for_ctrl_c(std::shared_ptr<Shutdown> shutdown) {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    boost::system::error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    signals.clear();
    log::get("tarnwick_d::shutdown").info("Ctrl-C received");
    shutdown->request();
}

asio::awaitable<void> listen_for_supervisor_exit(std::shared_ptr<Shutdown> shutdown) {
    auto ex = co_await asio::this_coro::executor;
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) co_return;
    asio::posix::stream_descriptor input(ex, fd);
    std::array<char, 64> buf{};
    boost::system::error_code ec;
    // Anything written is read and ignored; only the end of input counts.
    do {
        (void)co_await input.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec);
    if (ec == asio::error::operation_aborted || shutdown->requested()) co_return;
    log::get("tarnwick_d::shutdown").info("the desktop program that started this daemon is gone; shutting down");
    shutdown->request();
}

}  // namespace tarnwick::shutdown
