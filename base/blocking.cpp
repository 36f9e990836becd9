#include "base/blocking.h"

#include "base/exception_text.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace tarnwick {

namespace {

// A new thread starts with the name of the thread that made it: the pool's
// threads are made while the constructing thread is called "blocking".
std::size_t blocking_threads_named(std::size_t threads) {
    name_this_thread("blocking");
    return threads == 0 ? 1 : threads;
}

}  // namespace

BlockingPool::BlockingPool(size_t threads) : pool_(blocking_threads_named(threads)) {
    if (!own_name_.empty()) name_this_thread(own_name_);
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::function<void()> job, std::function<void()> refused) {
    {
        // Queued under the lock, so that a close that has seen no job
        // running finds every job submitted before it in the queue.
        MutexLock lock(mu_);
        if (!closed_) {
            boost::asio::post(pool_.get_executor(), [this, job = std::move(job), refused = std::move(refused)] {
                run_or_refuse(job, refused);
            });
            return;
        }
    }
    if (refused) refused();
}

void BlockingPool::run_or_refuse(const std::function<void()>& job, const std::function<void()>& refused) {
    {
        // Whether the job runs is decided under the lock that `close` takes,
        // so a job either counts as running when the pool closes or never
        // starts.
        MutexLock lock(mu_);
        if (closed_) {
            lock.unlock();
            if (refused) refused();
            return;
        }
        ++running_;
    }
    struct Done {
        BlockingPool* pool;
        ~Done() {
            MutexLock lock(pool->mu_);
            if (--pool->running_ == 0) pool->idle_.notify_all();
        }
    } done{this};
    try {
        job();
    } catch (...) {
        // An exception must not end the pool's thread (and the process).
        log::get("tarnwick_d").warn("a background job failed: {}", exception_text(std::current_exception()));
    }
}

std::size_t BlockingPool::close(std::chrono::milliseconds budget) {
    std::size_t left = 0;
    {
        MutexLock lock(mu_);
        closed_ = true;
        closing_.notify_all();
        idle_.wait_for(mu_, budget, [&]() REQUIRES(mu_) { return running_ == 0; });
        left = running_;
    }
    // The queue holds only refusals now, which finish at once.
    if (left == 0) join();
    return left;
}

bool BlockingPool::closed() const {
    MutexLock lock(mu_);
    return closed_;
}

bool BlockingPool::wait_closed_for(std::chrono::nanoseconds d) const {
    MutexLock lock(mu_);
    return closing_.wait_for(mu_, d, [&]() REQUIRES(mu_) { return closed_; });
}

void BlockingPool::join() {
    {
        MutexLock lock(mu_);
        if (joined_) return;
        joined_ = true;
    }
    pool_.join();
}

void rethrow_if_closed(std::exception_ptr ep) {
    if (!ep) return;
    try {
        std::rethrow_exception(ep);
    } catch (const BlockingPool::Closed&) {
        throw;
    } catch (...) {
    }
}

}  // namespace tarnwick
