// A question to a library that may never answer (the sound server's device
// list through GStreamer: a PipeWire connection that hangs while it closes
// holds its caller for good), asked so that no caller is held longer than
// it chose to wait, and the program's exit not at all.
//
// The question runs on a thread of its own, one at a time: a caller that
// comes while one runs waits for that one's answer instead of asking again,
// so a question that hangs leaves one thread behind, not one per caller.
// Callers wait at most their limit; once `abandon` was called (the program
// is ending) every wait ends at once and no question is asked any more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_name.h"

namespace tarnwick::gui::transcription {

template <class T>
class BoundedProbe {
public:
    // `what` names the answerer in the error of a wait that ran out.
    BoundedProbe(std::function<Result<T>()> ask, std::string what)
        : s_(std::make_shared<Shared>(std::move(ask), std::move(what))) {}
    BoundedProbe(const BoundedProbe&) = delete;
    BoundedProbe& operator=(const BoundedProbe&) = delete;

    // The answer of the question running now, or of one asked now; an error
    // when it did not come within `limit` or the probe was abandoned.
    Result<T> get(std::chrono::milliseconds limit) {
        auto s = s_;
        MutexLock l(s->mu);
        if (s->abandoned) return fail(s->what + " was not asked: the program is ending");
        if (!s->running) {
            s->running = true;
            try {
                // Detached: a question that never returns must not hold the
                // program's exit, and the thread keeps what it uses alive.
                std::thread([s] { run(s); }).detach();
            } catch (const std::system_error& e) {
                s->running = false;
                return fail(s->what + " could not be asked: the system gave no thread: " + e.what());
            }
            ++s->asked;
        }
        const std::uint64_t want = s->asked;
        const bool answered = s->cv.wait_for(
            s->mu, limit, [&]() REQUIRES(s->mu) { return s->answered >= want || s->abandoned; });
        if (answered && s->answered >= want && s->last) return *s->last;
        if (s->abandoned) return fail(s->what + " was not waited for: the program is ending");
        return fail(s->what + " did not answer within " + std::to_string(limit.count()) + " ms");
    }

    // Ends every wait at once and every later one before it starts.
    void abandon() {
        {
            MutexLock l(s_->mu);
            s_->abandoned = true;
        }
        s_->cv.notify_all();
    }

    // Questions asked so far (each on its own thread).
    std::uint64_t asked() const {
        MutexLock l(s_->mu);
        return s_->asked;
    }

private:
    struct Shared {
        Shared(std::function<Result<T>()> a, std::string w) : ask(std::move(a)), what(std::move(w)) {}
        const std::function<Result<T>()> ask;
        const std::string what;
        mutable Mutex mu;
        CondVar cv;
        bool running GUARDED_BY(mu) = false;
        bool abandoned GUARDED_BY(mu) = false;
        std::uint64_t asked GUARDED_BY(mu) = 0;     // questions started
        std::uint64_t answered GUARDED_BY(mu) = 0;  // questions that returned
        std::optional<Result<T>> last GUARDED_BY(mu);
    };

    static void run(const std::shared_ptr<Shared>& s) {
        name_this_thread("device probe");
        Result<T> r = fail(s->what + " gave no answer");
        try {
            r = s->ask();
        } catch (const std::exception& e) {
            r = fail(s->what + " failed: " + e.what());
        }
        {
            MutexLock l(s->mu);
            s->last = std::move(r);
            ++s->answered;
            s->running = false;
        }
        s->cv.notify_all();
    }

    std::shared_ptr<Shared> s_;
};

}  // namespace tarnwick::gui::transcription
