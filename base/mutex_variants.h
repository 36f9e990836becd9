#pragma once
// The rarer locks, annotated for the thread-safety analysis as the common
// ones of base/mutex.h are: a recursive mutex, a mutex that can be waited
// for with a time limit, and a condition variable whose wait also ends on a
// stop request. Kept apart from base/mutex.h, which nearly every file
// includes, since only a few need them.

#include "base/mutex.h"
#include "base/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace tarnwick {

// A mutex the thread that holds it may take again, for a library whose
// calls re-enter through callbacks. The analysis does not know that it may
// be taken twice: take it again only in a function called with it held,
// never twice in one function's body (the analysis reports that).
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~RecursiveMutexLock() RELEASE() { mu_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mu_;
};

// A mutex whose taking can give up after a while. It is a standard
// lockable, so std::unique_lock can hold it where the holding is handed to
// another object (which the analysis cannot follow).
class CAPABILITY("mutex") TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> d) TRY_ACQUIRE(true) {
        return mu_.try_lock_for(d);
    }
    template <class Clock, class Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> t) TRY_ACQUIRE(true) {
        return mu_.try_lock_until(t);
    }

private:
    std::timed_mutex mu_;
};

// A condition variable waited on with a Mutex held, as CondVar, whose wait
// also ends as soon as a stop is requested on the token given (the token's
// stop callback wakes it). Each wait returns what `ready` last returned.
class StopCondVar {
public:
    StopCondVar() = default;
    StopCondVar(const StopCondVar&) = delete;
    StopCondVar& operator=(const StopCondVar&) = delete;

    // A wait only `ready` ends, for a waiter that is itself never stopped.
    template <class Predicate>
    void wait(Mutex& mu, Predicate ready) REQUIRES(mu) {
        cv_.wait(mu, std::move(ready));
    }
    template <class Predicate>
    bool wait(Mutex& mu, std::stop_token stop, Predicate ready) REQUIRES(mu) {
        return cv_.wait(mu, std::move(stop), std::move(ready));
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(Mutex& mu, std::stop_token stop, std::chrono::duration<Rep, Period> d, Predicate ready)
        REQUIRES(mu) {
        return cv_.wait_for(mu, std::move(stop), d, std::move(ready));
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(Mutex& mu, std::stop_token stop, std::chrono::time_point<Clock, Duration> t, Predicate ready)
        REQUIRES(mu) {
        return cv_.wait_until(mu, std::move(stop), t, std::move(ready));
    }

    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

private:
    // Locks the Mutex itself (a standard lockable) around its sleep.
    std::condition_variable_any cv_;
};

}  // namespace tarnwick
