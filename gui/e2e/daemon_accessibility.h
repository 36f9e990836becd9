// The daemon's accessibility state as the test harness reads it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/workers.h"
#include "gui/client/factory.h"

namespace tarnwick::gui::e2e {

// {"trusted", "working"}, asked on a job of `workers` and waited for at most
// `limit`, so that a daemon that does not answer cannot hold the harness's
// request; none when the daemon cannot be asked, the job is refused (a
// shut-down) or the answer comes late (it is then dropped).
std::optional<nlohmann::json> daemon_accessibility(Workers& workers,
                                                   std::shared_ptr<const client::DaemonClients> daemons,
                                                   std::chrono::milliseconds limit);

}  // namespace tarnwick::gui::e2e
