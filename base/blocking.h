// Blocking work (SQLite, platform calls, file I/O) runs on a separate pool of
// threads so that no coroutine ever blocks an I/O thread:
//
//     auto rows = co_await run_blocking(pool, [&] { return store.read(conn); });
//
// The coroutine resumes on its own executor with the function's result; an
// exception thrown by the function is rethrown in the coroutine.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

class BlockingPool {
public:
    explicit BlockingPool(size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    // Finishes the queued work and joins the threads.
    void join();

private:
    boost::asio::thread_pool pool_;
};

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
                asio::post(pool.executor(), [fn, handler = std::move(handler)]() mutable {
                    std::exception_ptr ep;
                    try {
                        (*fn)();
                    } catch (...) {
                        ep = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, [handler = std::move(handler), ep]() mutable { handler(ep); });
                });
            },
            asio::use_awaitable);
    } else {
        std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                             void(std::exception_ptr, std::optional<R>)>(
            [&pool, fn](auto handler) mutable {
                asio::post(pool.executor(), [fn, handler = std::move(handler)]() mutable {
                    std::exception_ptr ep;
                    std::optional<R> r;
                    try {
                        r.emplace((*fn)());
                    } catch (...) {
                        ep = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, [handler = std::move(handler), ep, r = std::move(r)]() mutable {
                        handler(ep, std::move(r));
                    });
                });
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
