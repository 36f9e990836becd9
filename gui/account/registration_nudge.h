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

// After the consent of a user of their own endpoint. Nothing else registers
// the bridge then in a build that is not installed, and the daemon may be
// away for longer than three attempts span (a cold start or a restart on a
// loaded machine): the program asks, `pause` apart, until the daemon took
// the request, whether it could not be reached, was starting or failed the
// request, for at most `give_up`.
struct ConsentRegistrationTiming {
    std::chrono::milliseconds pause{2000};
    std::chrono::milliseconds give_up{std::chrono::minutes(15)};
};

// True once the daemon took the request; false at a stop or when it gave up
// (logged with the last reason).
bool register_after_consent(const std::function<client::ClientResult<client::McpClient>()>& daemon,
                            std::stop_token stop, ConsentRegistrationTiming timing = {});

}  // namespace tarnwick::gui::account
