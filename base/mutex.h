#pragma once
// Mutexes the thread-safety analysis can follow (base/thread_annotations.h):
// Mutex and SharedMutex, MutexLock / SharedLock holding one for a scope,
// and CondVar, a condition variable waited on with a Mutex held.
//
//   tarnwick::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   tarnwick::CondVar changed_;
//   ...
//   tarnwick::MutexLock lock(mu_);
//   changed_.wait(mu_, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// A predicate that reads guarded fields says REQUIRES(mu) itself: the
// analysis checks a lambda as a function of its own.

#include "base/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace tarnwick {

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis the caller holds the mutex (code reached only from
    // callers that do, through a path the analysis cannot see).
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds a Mutex for the scope; unlock() gives it back early, lock() takes it
// again (both only in that order).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    // Takes over `mu`, already held (after a try_lock that succeeded).
    MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
    ~MutexLock() RELEASE() {
        if (held_) mu_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        mu_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mu_.lock();
        held_ = true;
    }

private:
    Mutex& mu_;
    bool held_ = true;
};

class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex for writing (WriterLock) or reading (ReaderLock).
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() RELEASE() { mu_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    // Takes over `mu`, already held shared (after a try_lock_shared that
    // succeeded).
    ReaderLock(SharedMutex& mu, std::adopt_lock_t) REQUIRES_SHARED(mu) : mu_(mu) {}
    ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};

// A condition variable waited on with a Mutex held: the wait gives the
// mutex up while it sleeps and holds it again when it returns.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    template <class Predicate>
    void wait(Mutex& mu, Predicate ready) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock, ready);
        lock.release();
    }
    // False when the time ran out (a spurious wake-up returns true).
    template <class Rep, class Period>
    bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const bool woken = cv_.wait_for(lock, d) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    // What `ready` last returned: false when the time ran out first.
    template <class Rep, class Period, class Predicate>
    bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> d, Predicate ready) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const bool ok = cv_.wait_for(lock, d, ready);
        lock.release();
        return ok;
    }
    template <class Clock, class Duration>
    bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const bool woken = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> t, Predicate ready) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        const bool ok = cv_.wait_until(lock, t, ready);
        lock.release();
        return ok;
    }

    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace tarnwick
