#include "gui/account/registration_nudge.h"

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
        log::get("tarnwick_lib").debug("post-sign-in MCP registration nudge failed: {}", r.error().message);
    }
    return attempts;
}

}  // namespace tarnwick::gui::account
