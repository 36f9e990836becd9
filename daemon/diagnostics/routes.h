// The diagnostics routes (the bundle and the system prompts it names by
// fingerprint) and the test-mode snapshot search.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/diag.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::diagnostics {

using LogRing = diag::LogRing;

struct Options {
    std::shared_ptr<const LogRing> ring;
    std::string version;
    // When the daemon started; the bundle's uptime counts from it.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::function<nlohmann::json()> capture_health;
};

Result<void> register_routes(server::RouteTable& table, Options options);

}  // namespace tarnwick::diagnostics
