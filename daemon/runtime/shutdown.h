// The shared shut-down signal and the console listener that raises it.
//
// `Shutdown` is a flag that is set once and never cleared, with a wake-up for
// every task waiting on it. Waiting registers the waiter under the same lock
// that guards the flag, so a request that arrives between a check of the flag
// and the wait is never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>  // the Asio headers of this Boost use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/mutex.h"

namespace tarnwick::shutdown {

class Shutdown : public std::enable_shared_from_this<Shutdown> {
public:
    static std::shared_ptr<Shutdown> create();

    // Sets the flag (once) and wakes every waiter.
    void request();
    bool requested() const { return requested_.load(); }

    // Completes when shut-down was requested, at once when it already was.
    boost::asio::awaitable<void> wait();
    // Completes when shut-down was requested (true) or `timeout` passed
    // (false), whichever comes first.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

    using Waiter = std::move_only_function<void()>;
    // Runs `w` at once (outside the lock) when the flag is set, else keeps it
    // until `request`; returns its id (0 when it already ran).
    std::uint64_t add_waiter(Waiter w);
    void remove_waiter(std::uint64_t id);

private:
    Shutdown() = default;

    std::atomic<bool> requested_{false};
    Mutex mu_;
    std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
    std::map<std::uint64_t, Waiter> waiters_ GUARDED_BY(mu_);
};

// Waits for SIGINT or SIGTERM (Ctrl-C, or the supervisor's stop), logs
// "Ctrl-C received" and requests shut-down once. A second signal is left to
// its default action, so a stuck daemon can still be killed from the
// console.
boost::asio::awaitable<void> listen_for_ctrl_c(std::shared_ptr<Shutdown> shutdown);

// For a daemon started by the desktop program (TARNWICK_SUPERVISED=1): its
// standard input is a pipe the program holds open for its whole life and
// never writes, so the end of input means the program is gone, however it
// ended. The daemon then shuts down as on Ctrl-C, so a crashed program leaves
// no daemon capturing behind it that nothing supervises or can stop.
boost::asio::awaitable<void> listen_for_supervisor_exit(std::shared_ptr<Shutdown> shutdown);

}  // namespace tarnwick::shutdown
