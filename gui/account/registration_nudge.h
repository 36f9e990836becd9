// After a sign-in (or the consent of a user of their own endpoint) the daemon
// registers the bridge with the assistants the user has; the program asks it
// to: up to three attempts, `pause` apart, each waiting up to `ready_wait`
// for the daemon to be ready. A failed attempt is logged; a stop ends it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "gui/client/mcp_client.h"

namespace tarnwick::gui::account {

struct RegistrationNudgeTiming {
    std::chrono::milliseconds pause{5000};
    std::chrono::milliseconds ready_wait{60000};
};

// `daemon` gives the daemon client for each attempt. The attempts made.
int nudge_registration(const std::function<client::ClientResult<client::McpClient>()>& daemon, std::stop_token stop,
                       RegistrationNudgeTiming timing = {});

}  // namespace tarnwick::gui::account
