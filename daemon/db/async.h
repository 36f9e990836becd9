// Awaitable lane checkouts for coroutine code: the whole job (checkout,
// statements, give-back) runs on the blocking pool, never on an I/O thread.
//
//     auto page = co_await db::read_async(blocking, db, [&](db::Connection& c) {
//         return db::wiki_page_by_slug(c, slug);
//     });
//
// The returned awaitable must be awaited at once.
//
// Include only where a coroutine needs it: it pulls in Asio.
#pragma once

#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>

#include "base/blocking.h"
#include "daemon/db/pool.h"

namespace tarnwick::db {

namespace detail {

enum class Lane { read, write, scan };

// The job the blocking pool runs: it owns the database handle and a copy of
// the caller's callable until the work is done.
template <Lane L, class F>
struct LaneJob {
    std::shared_ptr<Db> db;
    F work;
    std::source_location caller;

    auto operator()() {
        if constexpr (L == Lane::read) return db->read(work, caller);
        else if constexpr (L == Lane::write) return db->write(work, caller);
        else return db->scan(work, caller);
    }
};

// Not coroutines: the job is put on the heap and handed to the pool's
// coroutine as a plain pointer (see run_blocking), so nothing the job owns
// is a parameter or temporary of a coroutine.
//
// g++ 12 destroys a temporary of aggregate type (a lambda's closure is one)
// twice when it is created in a full-expression that contains `co_await`,
// however it is passed on (by value, by reference, through a function that
// is not a coroutine). The lambda written at the call site is such a
// temporary, so it must not own anything: capture by reference, or name the
// callable before the `co_await` and pass the name.
template <Lane L, class F, class R = std::invoke_result_t<std::decay_t<F>&, Connection&>>
boost::asio::awaitable<R> lane_async(BlockingPool& pool, std::shared_ptr<Db> db, F&& work,
                                     std::source_location caller) {
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                  "a callable that owns state (captures by value) must be named before it is awaited");
    auto* job = new LaneJob<L, std::decay_t<F>>{std::move(db), std::forward<F>(work), caller};
    return tarnwick::detail::run_blocking_on<R>(&pool, job);
}

}  // namespace detail

template <class F>
auto write_async(BlockingPool& pool, std::shared_ptr<Db> db, F&& work,
                 std::source_location caller = std::source_location::current()) {
    return detail::lane_async<detail::Lane::write>(pool, std::move(db), std::forward<F>(work), caller);
}

template <class F>
auto read_async(BlockingPool& pool, std::shared_ptr<Db> db, F&& work,
                std::source_location caller = std::source_location::current()) {
    return detail::lane_async<detail::Lane::read>(pool, std::move(db), std::forward<F>(work), caller);
}

}  // namespace tarnwick::db
