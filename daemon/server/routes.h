// The two route dispatchers of the API server and the table they read.
//
// Every route the API knows is an entry of core/api/routes.h. A feature
// module makes its routes live by registering a handler for each entry (see
// route_setup.cpp); an entry without a handler answers exactly like an
// unknown path, "Not found: {path}", so clients see one behaviour until the
// feature exists.
#pragma once

#include <exception>

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/api/routes.h"
#include "core/api/typed_record.h"
#include "daemon/server/http_request.h"
#include "daemon/server/reply.h"

namespace boost::asio {
class io_context;
}
namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::config {
struct Config;
}
namespace tarnwick::state {
class AppState;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::search {
struct SearchHandle;
}

namespace tarnwick::server {

struct ClientRecords;

using RouteResult = std::expected<nlohmann::json, RouteError>;

// What every route may use besides its own arguments.
struct RouteContext {
    std::shared_ptr<const config::Config> settings;
    std::shared_ptr<state::AppState> app;  // the published state
    bool e2e_mode = false;                  // opens the /e2e/ routes
    BlockingPool* blocking = nullptr;       // for routes that do blocking work
    // The database pool and the search handle, published with the state;
    // empty in a context built without them.
    std::shared_ptr<db::Db> db;
    std::shared_ptr<search::SearchHandle> search;
    // The server's record of its MCP clients; empty when it keeps none.
    std::shared_ptr<ClientRecords> clients;
    // The server's I/O context, where a route starts background coroutines
    // (their blocking work still goes to `blocking`); none in a context
    // built without a server.
    boost::asio::io_context* io = nullptr;
};

struct PostRequest {
    std::string_view path;
    std::string_view body;
    const RouteContext& ctx;
};

struct GetRequest {
    std::string_view path;
    const QueryMap& query;
    const RouteContext& ctx;
};

using PostHandler = std::function<boost::asio::awaitable<RouteResult>(const PostRequest&)>;
using GetHandler = std::function<boost::asio::awaitable<RouteResult>(const GetRequest&)>;

// Paths that refuse to run unless the daemon is in end-to-end test mode.
bool is_test_only_route(std::string_view path);

class RouteTable {
public:
    // Fails when the entry is not a route of that method or already has a
    // handler.
    Result<void> add_post(const api::Route& route, PostHandler handler);
    Result<void> add_get(const api::Route& route, GetHandler handler);
    // For routes that never wait on anything.
    Result<void> add_post_sync(const api::Route& route, std::function<RouteResult(const PostRequest&)> handler);
    Result<void> add_get_sync(const api::Route& route, std::function<RouteResult(const GetRequest&)> handler);
    // For routes written as one synchronous step that blocks (SQLite, file
    // writes, platform calls): the step runs on the context's blocking pool
    // and the request's task awaits it; without a pool it runs in the task.
    Result<void> add_post_blocking(const api::Route& route, std::function<RouteResult(const PostRequest&)> handler);
    Result<void> add_get_blocking(const api::Route& route, std::function<RouteResult(const GetRequest&)> handler);

    boost::asio::awaitable<RouteResult> dispatch_post(std::string_view path, std::string_view body,
                                                      const RouteContext& ctx) const;
    boost::asio::awaitable<RouteResult> dispatch_get(std::string_view path, const QueryMap& query,
                                                     const RouteContext& ctx) const;

    // Whether `path` is a GET route registered with add_get_blocking: one
    // synchronous step, which the server may run on the pool itself
    // without a task awaiting it.
    bool has_get_step(std::string_view path) const;
    // Runs that step on the calling thread (a pool thread) and fits its
    // reply as dispatch_get does; not found for any other path.
    RouteResult run_get_step(std::string_view path, const QueryMap& query, const RouteContext& ctx) const;

private:
    // Each handler with its entry, whose reply record its answers are
    // checked against before they are written.
    template <class Handler>
    struct Entry {
        api::Route route;
        Handler handler;
    };
    std::unordered_map<std::string, Entry<PostHandler>> post_;
    std::unordered_map<std::string, Entry<GetHandler>> get_;
    // The GET routes that are one blocking step, by path.
    std::unordered_map<std::string, std::function<RouteResult(const GetRequest&)>> get_steps_;
};

// A body that does not decode: "invalid body: <reader message>".
RouteError invalid_body(const Error& decode_error);
// The same for the route of an entry, without the prefix where the entry
// says so.
RouteError invalid_body(const api::Route& route, const Error& decode_error);
// The body as the entry's request record, or its decoding failure.
std::expected<nlohmann::json, RouteError> decode_body(const api::Route& route, std::string_view body);
// The same read into the record's C++ type (core/api/typed_record.h).
template <class T>
std::expected<T, RouteError> decode_body_as(const api::Route& route, std::string_view body) {
    auto j = decode_body(route, body);
    if (!j) return std::unexpected(j.error());
    return api::record_from_json<T>(*j);
}

// A handler's answer as written. A reply that does not fit the entry's
// reply record is the daemon's own fault: under test (`strict`) it is
// answered as a failure that names the field, so that the drift is found;
// for a user it is logged and sent as built, since the work behind it was
// done and a failure would tell the program otherwise (a write would be
// tried again).
RouteResult fitted_reply(const api::Route& route, RouteResult result, bool strict);

// The failure of a blocking job that threw, as a route error: the
// exception's message, or a fixed text for anything else thrown.
RouteError job_failure(std::exception_ptr ep);

}  // namespace tarnwick::server
