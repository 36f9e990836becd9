#include "gui/account/registration_nudge.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/workers.h"
#include "gui/client/health.h"

namespace tarnwick::gui::account {

int nudge_registration(const std::function<client::ClientResult<client::McpClient>()>& daemon, std::stop_token stop,
                       RegistrationNudgeTiming timing) {
    const auto& logger = log::get("tarnwick_lib::auth");
    int attempts = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && !sleep_unless_stopped(stop, timing.pause)) return attempts;
        auto c = daemon();
        if (!c) {
            logger.debug("MCP registration nudge: no daemon client: {}", c.error().message);
            return attempts;
        }
        if (!client::wait_until_ready(*c, timing.ready_wait)) {
            logger.debug("MCP registration nudge: daemon not ready (attempt {})", attempt + 1);
            continue;
        }
        ++attempts;
        auto r = c->post_json(api::routes::post_mcp_register, nlohmann::json::object(), std::chrono::seconds(15));
        if (r) {
            logger.debug("MCP registration nudge: asked (attempt {})", attempt + 1);
            return attempts;
        }
        logger.debug("post-sign-in MCP registration nudge failed: {}", r.error().message);
    }
    return attempts;
}

}  // namespace tarnwick::gui::account
