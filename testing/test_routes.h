// Calling the daemon's routes the way the API server does, without the
// server: one request through the route table's dispatch, run to its end
// on an I/O context of its own. The route tests of every feature share it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/server/http_request.h"
#include "daemon/server/routes.h"

namespace tarnwick::testing {

// The route's answer to a GET of `path` with `query`.
inline server::RouteResult route_get(const server::RouteTable& table, std::string_view path,
                                     const server::QueryMap& query, const server::RouteContext& ctx) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, table.dispatch_get(path, query, ctx), boost::asio::use_future);
    io.run();
    return answer.get();
}

// A GET of a whole target, "path?query": the query is split off and
// parsed as the server parses it.
inline server::RouteResult route_get_target(const server::RouteTable& table, std::string_view target,
                                            const server::RouteContext& ctx) {
    const auto q = target.find('?');
    const server::QueryMap query =
        q == std::string_view::npos ? server::QueryMap{} : server::parse_query(target.substr(q + 1));
    return route_get(table, target.substr(0, q), query, ctx);
}

// The route's answer to a POST of `body` to `path`.
inline server::RouteResult route_post(const server::RouteTable& table, std::string_view path, std::string_view body,
                                      const server::RouteContext& ctx) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, table.dispatch_post(path, body, ctx), boost::asio::use_future);
    io.run();
    return answer.get();
}

}  // namespace tarnwick::testing
