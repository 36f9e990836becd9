#include "base/workers.h"

#include <atomic>
#include <exception>
#include <system_error>

#include <pthread.h>

#include "base/log.h"
#include "base/mutex_variants.h"
#include "base/thread_name.h"

namespace tarnwick {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d) {
    if (stop.stop_requested()) return false;
    // The mutex guards no state: the wait's only condition is the token's,
    // which takes its own lock.
    Mutex m;
    StopCondVar cv;
    MutexLock lock(m);
    // Wakes on the stop request (the token's callback notifies `cv`) or at
    // the deadline, whichever comes first.
    (void)cv.wait_for(m, stop, d, [] { return false; });
    return !stop.stop_requested();
}

struct Workers::Entry {
    std::string name;
    std::atomic<bool> done{false};
    std::thread thread;
};

Workers::Workers(std::string owner) : owner_(std::move(owner)) {}

Workers::~Workers() { stop_and_join(); }

bool Workers::spawn(std::string name, Job job) {
    MutexLock lock(mu_);
    if (source_.stop_requested()) {
        log::get("tarnwick_lib").debug("{}: {} not started, shutting down", owner_, name);
        return false;
    }
    reap_locked();
    auto e = std::make_shared<Entry>();
    e->name = std::move(name);
    auto token = source_.get_token();
    // The thread holds only a plain pointer to its entry: the entry lives in
    // `entries_` until the thread has been joined.
    Entry* raw = e.get();
    // The system may refuse a thread (no memory for its stack, the
    // process's or the user's limit of threads reached): the job does not
    // run and the caller is told, rather than the program ending.
    try {
        e->thread = std::thread([raw, token, job = std::move(job), owner = owner_]() mutable {
            // The job's name on its thread (cut to the 15 bytes the kernel
            // keeps), so that a profiler or /proc/<pid>/task tells the jobs apart.
            name_this_thread(raw->name);
            try {
                job(std::move(token));
            } catch (const std::exception& ex) {
                log::get("tarnwick_lib").error("{}: {} failed: {}", owner, raw->name, ex.what());
            }
            raw->done = true;
        });
    } catch (const std::system_error& ex) {
        log::get("tarnwick_lib").error("{}: {} not started: the system gave no thread: {}", owner_, e->name, ex.what());
        return false;
    }
    entries_.push_back(std::move(e));
    return true;
}

bool Workers::spawn(std::string name, std::function<void()> job) {
    return spawn(std::move(name), Job([job = std::move(job)](std::stop_token) { job(); }));
}

void Workers::reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->done && (*it)->thread.get_id() != std::this_thread::get_id()) {
            (*it)->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void Workers::stop_and_join(std::chrono::milliseconds patience) {
    source_.request_stop();
    std::list<std::shared_ptr<Entry>> all;
    {
        MutexLock lock(mu_);
        all.swap(entries_);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::list<std::shared_ptr<Entry>> own;
    for (auto& e : all) {
        if (e->thread.get_id() == std::this_thread::get_id()) {
            own.push_back(e);  // a job stopping its own owner ends on its own
            continue;
        }
        while (!e->done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!e->done)
            log::get("tarnwick_lib").warn("{}: {} still running {} ms after the stop request; waiting for it",
                                          owner_, e->name, patience.count());
        e->thread.join();
    }
    if (!own.empty()) {
        MutexLock lock(mu_);
        entries_.splice(entries_.end(), own);
    }
}

std::size_t Workers::running() const {
    MutexLock lock(mu_);
    std::size_t n = 0;
    for (const auto& e : entries_)
        if (!e->done) ++n;
    return n;
}

}  // namespace tarnwick
