// Time source that tests can set. Production code takes a `const Clock&`
// (or a shared_ptr) wherever behaviour depends on the time of day or on
// elapsed time, and uses system_clock() by default.
#pragma once

#include <atomic>
#include <chrono>

#include "base/mutex.h"

namespace tarnwick {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock UTC instant.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time for durations and time-outs.
    virtual std::chrono::steady_clock::time_point steady() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that only moves when told to; both readings advance together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                             std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}})
        : wall_(start), mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

    std::chrono::system_clock::time_point now() const override {
        MutexLock lk(mu_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady() const override {
        MutexLock lk(mu_);
        return mono_;
    }
    void advance(std::chrono::nanoseconds d) {
        MutexLock lk(mu_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

private:
    mutable Mutex mu_;
    std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point mono_ GUARDED_BY(mu_);
};

// Milliseconds since the Unix epoch, the form stored in the database.
inline int64_t unix_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole seconds since the Unix epoch, the form most records and answers keep.
inline int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The clock's time now in those seconds (the real clock's by default).
inline int64_t unix_now(const Clock& clock = system_clock()) { return unix_seconds(clock.now()); }

}  // namespace tarnwick
