// A wake-up that a coroutine can sleep on until a deadline. `raise` (from
// any thread) ends the sleep under way at once, or the next one if nobody
// sleeps yet; several raises before the sleeper looks count as one. Unlike a
// flag looked at every half second, nothing runs while nobody raises it.
//
// The pending flag, the sleeper's timer and the start of its wait are all
// handled under one mutex, so a raise either finds the flag not yet looked
// at or finds the wait registered and cancels it: no moment lies between.
//
// A raise may come from another thread while the sleeper's io_context is
// being destroyed. Asio's reactor empties its timer queues at shutdown
// without its own lock, so a cancel at that moment would hand the wait to
// two queues and free it twice. Each io_context therefore carries a gate
// that closes before its reactor shuts down (services shut down newest
// first, and the gate is added after the reactor); a raise cancels only
// through an open gate.
#pragma once

#include <chrono>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.h"

namespace tarnwick {

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Marks the wake-up pending and ends a sleep under way.
    void raise();
    // True once after a raise (and clears it).
    bool take();
    // Sleeps until `deadline` or a raise, whichever comes first; the result
    // is `take()` afterwards. A raise before the call ends it at once. One
    // sleeper at a time; the signal must outlive the sleep.
    boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline);

private:
    Mutex m_;
    bool pending_ GUARDED_BY(m_) = false;
    boost::asio::steady_timer* waiting_ GUARDED_BY(m_) = nullptr;  // the sleep's timer while one is under way
    class Gate;
    Gate* gate_ GUARDED_BY(m_) = nullptr;  // the sleeper's io_context's gate while a sleep is under way
};

// Waits until the runtime drops the coroutine: for a task that has nothing
// to do but whose end would mean something (the daemon stops when one of
// its essential tasks ends).
boost::asio::awaitable<void> idle_until_dropped();

}  // namespace tarnwick
