// Stopping a generation (a chat reply or a day summary) that is streaming:
// the cancel handle the generation registry and the running task share,
// the wait that lets a task watch its handle together with its own events
// (cancellation looked at first), and the test that tells whether a failed
// model stream is worth starting again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/mutex.h"

namespace tarnwick::gui::chat {

// Where one task sleeps until something it waits for happens. Anyone who
// makes such a thing happen calls wake() after making it visible.
struct Wakeup {
    Mutex m;
    CondVar cv;
    void wake();
};

// The cancel state of one generation: once cancelled it stays cancelled.
// Cancelling sets the flag first and then wakes every task watching it, so
// a task that reads the flag before it sleeps never misses the signal.
class CancelHandle {
public:
    bool cancelled() const { return cancelled_.load(); }
    void cancel();

private:
    friend class CancelWatch;
    std::uint64_t subscribe(std::shared_ptr<Wakeup> w);
    void unsubscribe(std::uint64_t token);

    std::atomic<bool> cancelled_{false};
    Mutex m_;
    std::uint64_t next_ GUARDED_BY(m_) = 0;
    std::map<std::uint64_t, std::weak_ptr<Wakeup>> waiters_ GUARDED_BY(m_);
};

// A task's watch on one handle, for as long as the object lives. The task
// hands wakeup() to whatever else it waits for (a model stream) and then
// waits for the first of: the cancellation, its own condition, a deadline.
class CancelWatch {
public:
    explicit CancelWatch(std::shared_ptr<CancelHandle> handle);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }

    enum class Outcome { Cancelled, Ready, TimedOut };
    // `ready` is called under the wakeup's lock; it must not wait itself.
    template <class Ready>
    Outcome wait(Ready ready, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        Wakeup& w = *wakeup_;
        MutexLock l(w.m);
        for (;;) {
            if (handle_->cancelled()) return Outcome::Cancelled;
            if (ready()) return Outcome::Ready;
            if (!deadline) {
                w.cv.wait(w.m);
            } else if (!w.cv.wait_until(w.m, *deadline)) {
                return handle_->cancelled() ? Outcome::Cancelled : Outcome::TimedOut;
            }
        }
    }
    // A pause that a cancellation cuts short.
    Outcome sleep(std::chrono::milliseconds d) {
        return wait([] { return false; }, std::chrono::steady_clock::now() + d);
    }

private:
    std::shared_ptr<CancelHandle> handle_;
    std::shared_ptr<Wakeup> wakeup_;
    std::uint64_t token_;
};

// Whether a model stream's failure text describes a passing transport
// failure ("sse: ..." or "request failed: ..." about a reset, a time-out, a
// cut body...), so that a stream that showed nothing yet may be started again.
bool is_transient_stream_error(std::string_view text);

}  // namespace tarnwick::gui::chat
