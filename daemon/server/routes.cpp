#include "daemon/server/routes.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/blocking.h"

namespace tarnwick::server {

namespace {

constexpr std::array<std::string_view, 80> kPostRoutes = {
    "/personalization/style/delete", "/personalization/style", "/personalization/wiki", "/import",
    "/workflows/update", "/workflows/record/start", "/workflows/record/stop", "/capture/pause",
    "/capture/resume", "/preferences/builtin-checkins", "/preferences/capture-window", "/todos/add",
    "/todos/set-done", "/todos/delete", "/work/update", "/loops/update", "/loops/run", "/mcp/client-hello",
    "/capture/blacklist", "/identity/set-name", "/identity/append", "/style/stated", "/inline/examples",
    "/style/replace", "/nudges/insert", "/feature-tour/arm", "/nudges/mark-seen", "/nudges/dismiss",
    "/preferences/nudges-enabled", "/preferences/meeting-briefs", "/preferences/clipboard-capture",
    "/preferences/onboarding-active", "/inline-rewrite/record", "/stats/record", "/rewrite-feedback/record",
    "/rewrite-feedback/status", "/rewrite-feedback/configure", "/rewrite-feedback/share",
    "/inline-rewrite/record-output", "/inline-rewrite/template-feedback", "/inline-rewrite/similar-outputs",
    "/inline-rewrite/kept-outputs", "/inline-rewrite/recipient-dossier", "/e2e/seed-wiki",
    "/e2e/forget-template-feedback", "/e2e/snapshots", "/e2e/flush-sends", "/e2e/desktop-scene", "/chat/record", "/chat/flush",
    "/mcp/registration", "/mcp/register", "/request-ax-permission", "/time/rules", "/time/rules/delete",
    "/rules", "/rules/delete", "/rules/toggle", "/rules/update", "/inline/read", "/inline/read-fast",
    "/inline/deliver", "/inline/target-frame", "/inline/focus-frame", "/inline/target-release",
    "/inline/focus", "/inline/dictation-focus", "/inline/focus-rich", "/inline/recover-prompt",
    "/inline/wake-gmail", "/inline/expand-gmail-quote", "/inline/write", "/inline/type-burst", "/inline/type",
    "/inline/select-range", "/inline/paste-dictation", "/inline/paste-at-cursor", "/inline/paste",
    "/inline/replace-after-mention", "/promises/update",
};

constexpr std::array<std::string_view, 64> kGetRoutes = {
    "/health", "/personalization/style", "/personalization/wiki", "/preferences/builtin-checkins",
    "/preferences/capture-window", "/capture/blacklist", "/preferences/nudges-enabled",
    "/preferences/meeting-briefs", "/preferences/clipboard-capture", "/time/rules", "/rules", "/ax-trusted",
    "/diagnostics/bundle", "/diagnostics/system-prompts", "/health/capture", "/mcp/clients", "/mcp/activity",
    "/capture/status", "/mcp/clients/seen", "/todos", "/loops", "/import/status", "/capture/installed-apps",
    "/work-patterns/status", "/capture/foreground-info", "/capture/frontmost-title", "/identity",
    "/inline-rewrite/length-stats", "/inline-rewrite/send-pairs", "/style/notes", "/style/rules",
    "/work/context", "/work/facts", "/promises", "/attention", "/working-memory", "/events/recent",
    "/chronicle/recent", "/timeline", "/chronicle", "/search", "/snapshots", "/stats/overview",
    "/stats/entities", "/stats/usage", "/stats/places", "/stats/focus", "/nudges/history", "/nudges",
    "/feature-tour", "/nudges/ready-unseen", "/workflows", "/context", "/wiki/search", "/wiki/page",
    "/wiki/list", "/wiki/graph", "/wiki/related", "/wiki/graph/query", "/followups", "/time/report",
    "/recent-activity", "/inline/examples", "/session",
};

constexpr std::array<std::string_view, 5> kTestOnlyRoutes = {
    "/e2e/seed-wiki", "/e2e/forget-template-feedback", "/e2e/snapshots", "/e2e/flush-sends", "/e2e/desktop-scene"};

bool listed(std::span<const std::string_view> list, std::string_view path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

RouteError not_found(std::string_view path) { return RouteError::client_error(404, fmt::format("Not found: {}", path)); }

}  // namespace

std::span<const std::string_view> post_route_paths() { return kPostRoutes; }
std::span<const std::string_view> get_route_paths() { return kGetRoutes; }
bool is_test_only_route(std::string_view path) { return listed(kTestOnlyRoutes, path); }

Result<void> RouteTable::add_post(std::string_view path, PostHandler handler) {
    if (!listed(kPostRoutes, path)) return fail(fmt::format("{} is not a POST route of the API", path));
    if (!post_.emplace(std::string(path), std::move(handler)).second)
        return fail(fmt::format("POST {} already has a handler", path));
    return {};
}

Result<void> RouteTable::add_get(std::string_view path, GetHandler handler) {
    if (!listed(kGetRoutes, path) || path == "/health")
        return fail(fmt::format("{} is not a GET route of the API", path));
    if (!get_.emplace(std::string(path), std::move(handler)).second)
        return fail(fmt::format("GET {} already has a handler", path));
    return {};
}

Result<void> RouteTable::add_post_sync(std::string_view path, std::function<RouteResult(const PostRequest&)> handler) {
    return add_post(path, [h = std::move(handler)](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        co_return h(r);
    });
}

Result<void> RouteTable::add_get_sync(std::string_view path, std::function<RouteResult(const GetRequest&)> handler) {
    return add_get(path, [h = std::move(handler)](const GetRequest& r) -> boost::asio::awaitable<RouteResult> {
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

Result<void> RouteTable::add_post_blocking(std::string_view path,
                                           std::function<RouteResult(const PostRequest&)> handler) {
    return add_post(path, [h = std::move(handler)](const PostRequest& r) -> boost::asio::awaitable<RouteResult> {
        return run_on_pool(h, r);
    });
}

Result<void> RouteTable::add_get_blocking(std::string_view path, std::function<RouteResult(const GetRequest&)> handler) {
    return add_get(path, [h = std::move(handler)](const GetRequest& r) -> boost::asio::awaitable<RouteResult> {
        return run_on_pool(h, r);
    });
}

boost::asio::awaitable<RouteResult> RouteTable::dispatch_post(std::string_view path, std::string_view body,
                                                              const RouteContext& ctx) const {
    // Test-only routes refuse before their body is looked at.
    if (is_test_only_route(path) && !ctx.e2e_mode)
        co_return std::unexpected(RouteError::client_error(404, fmt::format("{} is only served under TARNWICK_E2E", path)));
    auto it = post_.find(std::string(path));
    if (it == post_.end()) co_return std::unexpected(not_found(path));
    PostRequest req{path, body, ctx};
    RouteResult result = co_await it->second(req);
    co_return result;
}

boost::asio::awaitable<RouteResult> RouteTable::dispatch_get(std::string_view path, const QueryMap& query,
                                                             const RouteContext& ctx) const {
    // Reached from a batch item only: the connection answers /health itself.
    if (path == "/health") co_return nlohmann::json{{"status", "ok"}};
    auto it = get_.find(std::string(path));
    if (it == get_.end()) co_return std::unexpected(not_found(path));
    GetRequest req{path, query, ctx};
    RouteResult result = co_await it->second(req);
    co_return result;
}

RouteError invalid_body(const Error& decode_error) {
    return RouteError::bad_request(fmt::format("invalid body: {}", decode_error.message()));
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
