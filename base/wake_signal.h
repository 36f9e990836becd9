// A wake-up that a coroutine can sleep on until a deadline. `raise` (from
// any thread) ends the sleep under way at once, or the next one if nobody
// sleeps yet; several raises before the sleeper looks count as one. Unlike a
// flag looked at every half second, nothing runs while nobody raises it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace tarnwick {

class WakeSignal {
public:
    // Marks the wake-up pending and ends a sleep under way.
    void raise();
    // True once after a raise (and clears it).
    bool take() { return pending_.exchange(false); }
    // Sleeps until `deadline` or a raise, whichever comes first; the result
    // is `take()` afterwards. A raise before the call ends it at once. One
    // sleeper at a time.
    boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline);

private:
    // The sleeper's timer and the strand every use of it runs on, so a raise
    // from another thread never touches the timer while the sleeper does.
    // Owned by the sleeping coroutine; the signal keeps a weak reference.
    struct Sleeper {
        explicit Sleeper(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)), timer(strand) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::steady_timer timer;
    };
    std::atomic<bool> pending_{false};
    std::mutex m_;
    std::weak_ptr<Sleeper> sleeper_;
};

}  // namespace tarnwick
