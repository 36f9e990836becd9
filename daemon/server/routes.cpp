#include "daemon/server/routes.h"

#include <set>

#include <fmt/format.h>

#include "base/blocking.h"
#include "base/mutex.h"
#include "base/unicode.h"
#include "daemon/server/server_log.h"

namespace tarnwick::server {

namespace {

RouteError not_found(std::string_view path) { return RouteError::client_error(404, fmt::format("Not found: {}", path)); }

}  // namespace

bool is_test_only_route(std::string_view path) {
    const api::Route* r = api::find_route(api::Method::post, path);
    return r && r->test_only;
}

Result<void> RouteTable::add_post(const api::Route& route, PostHandler handler) {
    if (route.method != api::Method::post || route.path == api::routes::post_batch.path)
        return fail(fmt::format("{} is not a POST route of the API", route.path));
    if (!post_.emplace(std::string(route.path), Entry<PostHandler>{route, std::move(handler)}).second)
        return fail(fmt::format("POST {} already has a handler", route.path));
    return {};
}

Result<void> RouteTable::add_get(const api::Route& route, GetHandler handler) {
    if (route.method != api::Method::get || route.path == api::routes::get_health.path)
        return fail(fmt::format("{} is not a GET route of the API", route.path));
    if (!get_.emplace(std::string(route.path), Entry<GetHandler>{route, std::move(handler)}).second)
        return fail(fmt::format("GET {} already has a handler", route.path));
    return {};
}

Result<void> RouteTable::add_post_sync(const api::Route& route, std::function<RouteResult(const PostRequest&)> handler) {
    return add_post(route, [h = std::move(handler)](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        co_return h(r);
    });
}

Result<void> RouteTable::add_get_sync(const api::Route& route, std::function<RouteResult(const GetRequest&)> handler) {
    return add_get(route, [h = std::move(handler)](const GetRequest& r) -> boost::asio::awaitable<RouteResult> {
        co_return h(r);
    });
}

namespace {

// The request (and the context it refers to) lives in the dispatching task,
// which awaits the job, so the job may hold it by reference.
template <class Request>
boost::asio::awaitable<RouteResult> run_on_pool(const std::function<RouteResult(const Request&)>& h,
                                                const Request& r) {
    if (!r.ctx.blocking) co_return h(r);
    auto job = [&h, &r] { return h(r); };
    co_return co_await run_blocking(*r.ctx.blocking, job);
}

}  // namespace

Result<void> RouteTable::add_post_blocking(const api::Route& route,
                                           std::function<RouteResult(const PostRequest&)> handler) {
    return add_post(route, [h = std::move(handler)](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        return run_on_pool(h, r);
    });
}

Result<void> RouteTable::add_get_blocking(const api::Route& route, std::function<RouteResult(const GetRequest&)> handler) {
    TW_TRY(add_get(route, [h = handler](const GetRequest& r) -> boost::asio::awaitable<RouteResult> {
        return run_on_pool(h, r);
    }));
    get_steps_.emplace(std::string(route.path), std::move(handler));
    return {};
}

boost::asio::awaitable<RouteResult> RouteTable::dispatch_post(std::string_view path, std::string_view body,
                                                              const RouteContext& ctx) const {
    // Test-only routes refuse before their body is looked at.
    if (is_test_only_route(path) && !ctx.e2e_mode)
        co_return std::unexpected(RouteError::client_error(404, fmt::format("{} is only served under TARNWICK_E2E", path)));
    auto it = post_.find(std::string(path));
    if (it == post_.end()) co_return std::unexpected(not_found(path));
    if (it->second.route.no_body_needed && !text::trim_ws(body).empty()) {
        if (!text::is_valid_utf8(body))
            co_return std::unexpected(RouteError::bad_request("invalid body: not UTF-8 text; send none, or JSON"));
        if (!nlohmann::json::accept(body))
            co_return std::unexpected(RouteError::bad_request("invalid body: not valid JSON; send none, or JSON"));
    }
    PostRequest req{path, body, ctx};
    RouteResult result = co_await it->second.handler(req);
    co_return fitted_reply(it->second.route, std::move(result), ctx.e2e_mode);
}

boost::asio::awaitable<RouteResult> RouteTable::dispatch_get(std::string_view path, const QueryMap& query,
                                                             const RouteContext& ctx) const {
    // Reached from a batch item only: the connection answers /health itself.
    if (path == api::routes::get_health.path) co_return nlohmann::json{{"status", "ok"}};
    auto it = get_.find(std::string(path));
    if (it == get_.end()) co_return std::unexpected(not_found(path));
    GetRequest req{path, query, ctx};
    RouteResult result = co_await it->second.handler(req);
    co_return fitted_reply(it->second.route, std::move(result), ctx.e2e_mode);
}

bool RouteTable::has_get_step(std::string_view path) const { return get_steps_.contains(std::string(path)); }

RouteResult RouteTable::run_get_step(std::string_view path, const QueryMap& query, const RouteContext& ctx) const {
    const auto step = get_steps_.find(std::string(path));
    const auto entry = get_.find(std::string(path));
    if (step == get_steps_.end() || entry == get_.end()) return std::unexpected(not_found(path));
    GetRequest req{path, query, ctx};
    return fitted_reply(entry->second.route, step->second(req), ctx.e2e_mode);
}

RouteError invalid_body(const Error& decode_error) {
    return RouteError::bad_request(fmt::format("invalid body: {}", decode_error.message()));
}

RouteError invalid_body(const api::Route& route, const Error& decode_error) {
    if (route.plain_decode_errors) return RouteError::bad_request(decode_error.message());
    return invalid_body(decode_error);
}

std::expected<nlohmann::json, RouteError> decode_body(const api::Route& route, std::string_view body) {
    auto j = api::decode_request(route, body);
    if (!j) return std::unexpected(invalid_body(route, j.error()));
    return std::move(*j);
}

RouteResult fitted_reply(const api::Route& route, RouteResult result, bool strict) {
    if (!result || !route.reply) return result;
    if (auto fits = api::check_reply(route, *result); !fits) {
        if (strict) {
            server_log().error("{}", fits.error().message());
            return std::unexpected(RouteError(fits.error().message()));
        }
        // Once per route: a drift repeats with every request.
        struct Told {
            Mutex mu;
            std::set<std::string> routes GUARDED_BY(mu);
        };
        static Told told;
        bool first = false;
        {
            MutexLock lock(told.mu);
            first = told.routes.insert(std::string(route.path)).second;
        }
        if (first) server_log().error("{} (sent as built)", fits.error().message());
    }
    return result;
}

RouteError job_failure(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return RouteError(e.what());
    } catch (...) {
        return RouteError("the blocking job ended abnormally");
    }
}

}  // namespace tarnwick::server
