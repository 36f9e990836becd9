// Awaitable lane checkouts for coroutine code: the whole job (checkout,
// statements, give-back) runs on the blocking pool, never on an I/O thread.
//
//     auto page = co_await db::read_async(blocking, db, [&](db::Connection& c) {
//         return db::wiki_page_by_slug(c, slug);
//     });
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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> write_async(
    BlockingPool& pool, std::shared_ptr<Db> db, F work, std::source_location caller = std::source_location::current()) {
    // Only trivially destructible captures: `db` and `work` stay alive in
    // this frame across the await (g++ 12 may destroy temporaries of a
    // co_await expression twice).
    Db* d = db.get();
    F* w = &work;
    co_return co_await run_blocking(pool, [d, w, caller] { return d->write(*w, caller); });
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> read_async(
    BlockingPool& pool, std::shared_ptr<Db> db, F work, std::source_location caller = std::source_location::current()) {
    // Only trivially destructible captures: `db` and `work` stay alive in
    // this frame across the await (g++ 12 may destroy temporaries of a
    // co_await expression twice).
    Db* d = db.get();
    F* w = &work;
    co_return co_await run_blocking(pool, [d, w, caller] { return d->read(*w, caller); });
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> scan_async(
    BlockingPool& pool, std::shared_ptr<Db> db, F work, std::source_location caller = std::source_location::current()) {
    // Only trivially destructible captures: `db` and `work` stay alive in
    // this frame across the await (g++ 12 may destroy temporaries of a
    // co_await expression twice).
    Db* d = db.get();
    F* w = &work;
    co_return co_await run_blocking(pool, [d, w, caller] { return d->scan(*w, caller); });
}

}  // namespace tarnwick::db
