// End-to-end tests drive the simulated desktop the daemon reads, as a user
// would change the screen: the test-only route "/e2e/desktop-scene" puts
// another scene in place of the running one. The route is served only under
// TARNWICK_E2E, and it finds a desktop to change only when the daemon reads
// a simulated one; the real desktop is never reachable through it.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::app {

// Where the boot leaves the simulated desktop's scene replacement once the
// desktop is open (the routes are made before it is).
class DesktopScene {
public:
    using Replace = std::function<Result<void>(const nlohmann::json& scene)>;
    void attach(Replace replace);
    // Fails with code "unavailable" while no simulated desktop is attached,
    // and with the scene's own error ("invalid_scene") when it does not load.
    Result<void> replace(const nlohmann::json& scene) const;

private:
    mutable Mutex mu_;
    Replace replace_ GUARDED_BY(mu_);
};

// POST "/e2e/desktop-scene" {"scene": {...}} → {"ok": true}.
Result<void> register_desktop_scene_route(server::RouteTable& table, std::shared_ptr<const DesktopScene> scene);

}  // namespace tarnwick::app
