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

template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
    namespace asio = boost::asio;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&pool, fn = std::move(fn)](auto handler) mutable {
                asio::post(pool.executor(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
                    std::exception_ptr ep;
                    try {
                        fn();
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
            [&pool, fn = std::move(fn)](auto handler) mutable {
                asio::post(pool.executor(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
                    std::exception_ptr ep;
                    std::optional<R> r;
                    try {
                        r.emplace(fn());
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

}  // namespace tarnwick
