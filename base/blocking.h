// Blocking work (SQLite, platform calls, file I/O) runs on a separate pool of
// threads so that no coroutine ever blocks an I/O thread:
//
//     auto rows = co_await run_blocking(pool, [&] { return store.read(conn); });
//
// The coroutine resumes on its own executor with the function's result; an
// exception thrown by the function is rethrown in the coroutine.
//
// At shut-down the pool is closed: a job that has not started by then never
// runs (an awaiting coroutine gets `BlockingPool::Closed` instead), and the
// close waits a bounded while for the jobs already running, so the final
// database checkpoint comes after every job that will ever run, or the late
// ones are reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

class BlockingPool {
public:
    // What an awaiting coroutine gets for a job the closed pool refused.
    // Deliberately not a std::exception: a task loop that catches
    // std::exception to retry its pass still ends here, so closing the pool
    // ends every task at its next blocking job.
    struct Closed {
        const char* what() const noexcept { return "the daemon is shutting down; the job was not run"; }
    };

    explicit BlockingPool(size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. When the pool is closed before the job
    // starts, `refused` (if any) runs in its place: on the caller's thread
    // when the pool was closed already, else on a pool thread.
    void post(std::function<void()> job, std::function<void()> refused = {});

    // Closes the pool: no job that has not started yet will run. Waits at
    // most `budget` for the jobs running now; when they all finished, the
    // threads are joined and the result is 0, else it is the number of jobs
    // still running (they are left to finish on their own).
    std::size_t close(std::chrono::milliseconds budget);
    bool closed() const;
    // Waits up to `d` for the pool to close; true once it is closed. A job
    // that rests between rounds waits here rather than waking now and then
    // to look, so a resting daemon stays asleep and a close ends the rest
    // at once.
    bool wait_closed_for(std::chrono::nanoseconds d) const;

    // Finishes the queued work and joins the threads.
    void join();

private:
    void run_or_refuse(const std::function<void()>& job, const std::function<void()>& refused);

    // The constructing thread's name, given back once the pool's threads
    // have taken theirs from it.
    std::string own_name_ = current_thread_name();
    boost::asio::thread_pool pool_;
    mutable Mutex mu_;
    CondVar idle_;
    mutable CondVar closing_;
    bool closed_ GUARDED_BY(mu_) = false;
    std::size_t running_ GUARDED_BY(mu_) = 0;
    bool joined_ GUARDED_BY(mu_) = false;
};

// For a task's `catch (...)` around its blocking jobs, which keeps the task
// going after one failed pass: rethrows `ep` when it is the closed pool's
// refusal, so that at shut-down the task ends quietly (its starter knows
// the refusal) instead of logging it as a failure and trying again.
// Returns otherwise.
void rethrow_if_closed(std::exception_ptr ep);

namespace detail {

// Takes only trivially destructible parameters and takes ownership of the
// callable inside the body, so the callable is never a temporary of a
// co_await expression (see run_blocking).
template <class R, class F>
boost::asio::awaitable<R> run_blocking_on(BlockingPool* pool_ptr, F* fn) {
    namespace asio = boost::asio;
    std::unique_ptr<F> holder(fn);
    BlockingPool& pool = *pool_ptr;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&pool, fn](auto handler) mutable {
                // One of the two runs, exactly once: the job, or the refusal
                // of a closed pool. The handler is always posted: a refusal
                // comes on the awaiting coroutine's own thread, inside this
                // initiation, where it must not resume the coroutine.
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto finish = [h](std::exception_ptr ep) {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, ep]() mutable { (*h)(ep); });
                };
                pool.post(
                    [fn, finish] {
                        std::exception_ptr ep;
                        try {
                            (*fn)();
                        } catch (...) {
                            ep = std::current_exception();
                        }
                        finish(ep);
                    },
                    [finish] { finish(std::make_exception_ptr(BlockingPool::Closed())); });
            },
            asio::use_awaitable);
    } else {
        std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                             void(std::exception_ptr, std::optional<R>)>(
            [&pool, fn](auto handler) mutable {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto finish = [h](std::exception_ptr ep, std::optional<R> r) {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, ep, r = std::move(r)]() mutable { (*h)(ep, std::move(r)); });
                };
                pool.post(
                    [fn, finish] {
                        std::exception_ptr ep;
                        std::optional<R> r;
                        try {
                            r.emplace((*fn)());
                        } catch (...) {
                            ep = std::current_exception();
                        }
                        finish(ep, std::move(r));
                    },
                    [finish] { finish(std::make_exception_ptr(BlockingPool::Closed()), std::nullopt); });
            },
            asio::use_awaitable);
        co_return std::move(*out);
    }
}

}  // namespace detail

// Not a coroutine itself: the callable is moved to the heap and handed to the
// coroutine as a plain pointer, which the coroutine body then owns until the
// work is done, so captured state (shared_ptrs included) is released exactly
// once. The returned awaitable must be awaited (the body, which frees the
// callable, runs then).
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F&& fn) {
    // g++ 12 destroys a temporary of aggregate type (a lambda's closure is
    // one) twice when it is created in a full-expression that contains
    // `co_await`, however it is passed on. Harmless for callables without
    // owning state; one that owns state (a shared_ptr capture, say) must be
    // named before it is awaited. By-value coroutine parameters and
    // temporaries of classes with constructors (shared_ptr, string) are not
    // affected.
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "name a callable that owns state before passing it to run_blocking");
    auto* holder = new std::decay_t<F>(std::forward<F>(fn));
    return detail::run_blocking_on<R>(&pool, holder);
}

}  // namespace tarnwick
