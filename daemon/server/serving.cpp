#include "daemon/server/serving.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tarnwick::server {

std::shared_ptr<ServingSignal> ServingSignal::create() { return std::shared_ptr<ServingSignal>(new ServingSignal()); }

void ServingSignal::settle(bool serving) {
    std::vector<Waiter> woken;
    {
        MutexLock lock(mu_);
        if (state_) return;
        state_ = serving;
        woken.swap(waiters_);
    }
    for (auto& w : woken) w(serving);
}

void ServingSignal::add_waiter(Waiter w) {
    MutexLock lock(mu_);
    if (state_) {
        const bool serving = *state_;
        lock.unlock();
        w(serving);
        return;
    }
    waiters_.push_back(std::move(w));
}

namespace {

// An initiation object built as a named local before the co_await rather
// than a lambda inside it: g++ 12 destroys a temporary of aggregate type (a
// lambda's closure is one) twice when it is created in a full-expression
// with co_await, and this one owns a shared_ptr.
struct InitiateWait {
    std::shared_ptr<ServingSignal> self;

    template <class Handler>
    void operator()(Handler handler) const {
        auto h = std::make_shared<Handler>(std::move(handler));
        self->add_waiter([h](bool serving) {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, serving]() mutable { (*h)(serving); });
        });
    }
};

}  // namespace

asio::awaitable<bool> ServingSignal::wait() {
    InitiateWait init{shared_from_this()};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(init, asio::use_awaitable);
}

}  // namespace tarnwick::server
