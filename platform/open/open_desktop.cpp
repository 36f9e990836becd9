#include "platform/open/open_desktop.h"

#include <nlohmann/json.hpp>

#include "platform/linux/backend.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::platform {

Result<OpenedDesktop> open_desktop(const std::optional<std::filesystem::path>& scene,
                                   const DesktopOptions& options) {
    OpenedDesktop out;
    if (scene) {
        auto desk = sim::SimDesktop::load_file(*scene);
        if (!desk) return std::unexpected(desk.error());
        out.services = std::make_shared<const Services>((*desk)->services());
        out.description = "the simulated desktop scene=" + scene->string();
        out.owner = *desk;
        out.replace_scene = [desk = *desk](const nlohmann::json& scene) { return desk->replace_scene(scene); };
        return out;
    }
    auto opened = linux_backend::open_session({options.typing_allowed, options.typing_ended});
    if (!opened) return std::unexpected(opened.error());
    if (opened->kind == linux_backend::SessionKind::wayland)
        out.warning = std::string("capture on Wayland: ") + linux_backend::wayland_withholds;
    out.description = opened->description;
    out.services = std::make_shared<const Services>(std::move(opened->services));
    return out;
}

}  // namespace tarnwick::platform
