// The server's one-shot "serving" signal: fired once the listener is bound
// and requests are answered, or dropped when the server gives up before
// that. Tasks that need the API up (the MCP client registration) wait on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <utility>  // the Asio headers of this Boost use std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/mutex.h"

namespace tarnwick::server {

class ServingSignal : public std::enable_shared_from_this<ServingSignal> {
public:
    static std::shared_ptr<ServingSignal> create();
    // A signal that goes away unsettled counts as dropped.
    ~ServingSignal() { settle(false); }

    // The first of fire/drop settles the signal; later calls change nothing.
    void fire() { settle(true); }
    void drop() { settle(false); }

    // True once fired, false once dropped; completes at once when settled.
    boost::asio::awaitable<bool> wait();

    using Waiter = std::move_only_function<void(bool)>;
    void add_waiter(Waiter w);

private:
    ServingSignal() = default;
    void settle(bool serving);

    Mutex mu_;
    std::optional<bool> state_ GUARDED_BY(mu_);
    std::vector<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::server
