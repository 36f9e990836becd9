#include "gui/account/registration_nudge.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/workers.h"
#include "gui/client/health.h"

namespace tarnwick::gui::account {

int nudge_registration(const std::function<client::ClientResult<client::McpClient>()>& daemon, std::stop_token stop,
                       RegistrationNudgeTiming timing) {
    int attempts = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && !sleep_unless_stopped(stop, timing.pause)) return attempts;
        auto c = daemon();
        if (!c) return attempts;
        if (!client::wait_until_ready(*c, timing.ready_wait)) continue;
        ++attempts;
        auto r = c->post_json(api::routes::post_mcp_register, nlohmann::json::object(), std::chrono::seconds(15));
        if (r) return attempts;
        log::get("tarnwick_lib::auth").debug("post-sign-in MCP registration nudge failed: {}", r.error().message);
    }
    return attempts;
}

bool register_after_consent(const std::function<client::ClientResult<client::McpClient>()>& daemon,
                            std::stop_token stop, ConsentRegistrationTiming timing) {
    const auto& logger = log::get("tarnwick_lib::auth");
    const auto deadline = std::chrono::steady_clock::now() + timing.give_up;
    std::string why = "the daemon was not asked yet";
    for (bool first = true;; first = false) {
        if (!first && !sleep_unless_stopped(stop, timing.pause)) return false;
        if (stop.stop_requested()) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            logger.warn("the bridge was not registered with the assistants after the consent: {}", why);
            return false;
        }
        auto c = daemon();
        if (!c) {
            why = "no daemon client: " + c.error().message;
            continue;
        }
        if (!client::wait_until_ready(*c, timing.pause)) {
            why = "the daemon was not ready";
            continue;
        }
        auto r = c->post_json(api::routes::post_mcp_register, nlohmann::json::object(), std::chrono::seconds(15));
        if (r) {
            logger.info("asked the daemon to register the bridge with the assistants after the consent");
            return true;
        }
        why = "the registration failed: " + r.error().message;
        logger.debug("MCP registration after the consent: {}", why);
    }
}

}  // namespace tarnwick::gui::account
