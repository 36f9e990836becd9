// A small lock for slots that are held only long enough to copy a value in
// or out (the latest frame, the field observations). Waiters sleep on the
// flag instead of spinning hot.
#pragma once

#include <atomic>

namespace tarnwick::capture {

class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
    }
    void unlock() {
        flag_.clear(std::memory_order_release);
        flag_.notify_one();
    }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace tarnwick::capture
