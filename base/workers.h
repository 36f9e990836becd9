// Threads with an owner. A program's background loops and one-off jobs run
// on the threads of a `Workers` object that the program's wiring owns: each
// job is handed the owner's stop token, waits only through
// `sleep_unless_stopped` (or checks the token between steps), and the owner's
// `stop_and_join` at shut-down requests the stop and joins every thread. No
// thread outlives its owner, none is detached.
//
//     workers.spawn("flags", [deps](std::stop_token st) {
//         do {
//             refresh(deps);
//         } while (sleep_unless_stopped(st, std::chrono::minutes(30)));
//     });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tarnwick {

// Waits `d`, or less when a stop is requested meanwhile. True when the whole
// time passed (the loop goes on), false once a stop was requested.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d);

class Workers {
public:
    using Job = std::function<void(std::stop_token)>;

    explicit Workers(std::string owner);
    // Stops and joins whatever still runs.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `job` on a thread of its own. Refused (false, the job not run)
    // once a stop was requested, or when the system gives no thread (logged).
    // Threads of jobs that have ended are joined here, so a long-running
    // program holds only the threads that still work.
    bool spawn(std::string name, Job job);
    // A job that has no loop and needs no token.
    bool spawn(std::string name, std::function<void()> job);

    // Requests the stop without waiting (`stop_and_join` then joins).
    void request_stop() { source_.request_stop(); }

    // The token every job of this owner gets.
    std::stop_token token() const { return source_.get_token(); }
    bool stop_requested() const { return source_.stop_requested(); }

    // Requests the stop and joins every thread. A job still running after
    // `patience` is named in the log (it is waited for all the same), so a
    // loop that does not heed its token shows itself. Called from one of
    // this owner's own jobs, that job's thread is left to its own end and
    // joined by the next call or the destructor.
    void stop_and_join(std::chrono::milliseconds patience = std::chrono::seconds(1));

    // How many jobs are still running.
    std::size_t running() const;

private:
    struct Entry;
    void reap_locked() REQUIRES(mu_);

    std::string owner_;
    std::stop_source source_;
    mutable Mutex mu_;
    std::list<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace tarnwick
