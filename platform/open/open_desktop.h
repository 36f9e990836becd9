// Opening the desktop the daemon reads: the simulated desktop of a scene
// file when one is named (tests and demonstrations), otherwise the desktop
// session this process runs in. The choice of backend is made here, so the
// programs above the platform layer see only its interfaces.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "platform/platform.h"

namespace tarnwick::platform {

struct OpenedDesktop {
    std::shared_ptr<const Services> services;
    // Which desktop is read, for the log ("the X11 session …").
    std::string description;
    // What this session withholds from capture, one line for the log;
    // empty when it withholds nothing.
    std::string warning;
    // Keeps alive what serves the services (the simulated desktop).
    std::shared_ptr<void> owner;
    // Only for the simulated desktop: puts another scene in its place while
    // it runs (what end-to-end tests use to show a screen change); fails
    // with "invalid_scene" and changes nothing when the scene does not load.
    std::function<Result<void>(const nlohmann::json& scene)> replace_scene;
};

// Fails with the scene's own error when a named scene cannot be loaded, and
// with code "unavailable" and the reason when the session offers no desktop.
// On a Wayland session the desktop may type for the program once
// `typing_allowed` says the user said yes; `typing_ended` hears the desktop
// end that.
struct DesktopOptions {
    std::function<bool()> typing_allowed;
    std::function<void()> typing_ended;
};
Result<OpenedDesktop> open_desktop(const std::optional<std::filesystem::path>& scene,
                                   const DesktopOptions& options = {});

}  // namespace tarnwick::platform
