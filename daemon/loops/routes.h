// The to-do, open-loop and work-item routes: GET /todos, POST /todos/add,
// /todos/set-done, /todos/delete, GET /loops, POST /loops/update,
// /loops/run and /work/update.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/loops/pass.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::loops {

Result<void> register_routes(server::RouteTable& table, std::shared_ptr<const PassOptions> options);

// GET /todos: every open to-do newest first, then at most `done_limit`
// done ones, latest completion first.
// GET /todos lists at most this many open to-dos (the newest), with the
// count of all open ones beside them. (`open_limit` -1: every open one.)
inline constexpr std::int64_t kOpenTodosListed = 200;
Result<nlohmann::json> list_todos(db::Connection& c, std::int64_t done_limit,
                                  std::int64_t open_limit = kOpenTodosListed);

}  // namespace tarnwick::loops
