#include "daemon/registration/routes.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "daemon/registration/known_clients.h"
#include "daemon/registration/registration.h"
#include "core/api/body_decode.h"
#include "core/api/client_replies.h"
#include "core/api/ok_reply.h"
#include "core/api/setting_requests.h"
#include "daemon/server/routes.h"

namespace tarnwick::registration {

Result<void> register_routes(server::RouteTable& table) {
    // Only reads, but of files: on the blocking pool.
    TW_TRY(table.add_get_blocking(api::routes::get_mcp_clients, [](const server::GetRequest&) -> server::RouteResult {
        const auto env = Environment::from_system();
        return clients_reply(detected_clients(known_clients(env.folders)),
                                           !is_opted_out(env));
    }));

    TW_TRY(table.add_post(api::routes::post_mcp_registration, [](const server::PostRequest& r) -> boost::asio::awaitable<server::RouteResult> {
        auto req = api::decode_request(api::routes::post_mcp_registration, r.body);
        if (!req) co_return std::unexpected(server::invalid_body(req.error()));
        const bool enabled = api::record_from_json<api::EnabledSwitch>(*req).enabled;
        if (!r.ctx.blocking) co_return std::unexpected(server::RouteError("no blocking pool to run the registration switch on"));
        auto job = [enabled] { return set_enabled(enabled, Environment::from_system()); };
        Result<void> done;
        std::exception_ptr failed;
        try {
            done = co_await run_blocking(*r.ctx.blocking, job);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) co_return std::unexpected(server::job_failure(failed));
        if (!done) co_return std::unexpected(server::RouteError(done.error()));
        co_return api::record_to_json(api::McpRegistrationReply{.enabled = enabled});
    }));

    // The body is not read.
    TW_TRY(table.add_post(api::routes::post_mcp_register, [](const server::PostRequest& r) -> boost::asio::awaitable<server::RouteResult> {
        if (!r.ctx.blocking) co_return std::unexpected(server::RouteError("no blocking pool to run the registration on"));
        auto job = [] { run_locked(Environment::from_system()); };
        std::exception_ptr failed;
        try {
            co_await run_blocking(*r.ctx.blocking, job);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) co_return std::unexpected(server::job_failure(failed));
        co_return api::ok_json();
    }));
    return {};
}

}  // namespace tarnwick::registration
