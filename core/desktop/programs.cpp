#include "core/desktop/programs.h"

#include <system_error>

namespace tarnwick::programs {

namespace fs = std::filesystem;

namespace {

std::string_view build_folder(std::string_view name) {
    if (name == kDaemonProgram) return "daemon";
    if (name == kBridgeProgram) return "bridge";
    return "gui";
}

}  // namespace

std::optional<fs::path> locate(const fs::path& self, std::string_view name) {
    if (!self.has_parent_path()) return std::nullopt;
    const fs::path dir = self.parent_path();
    std::error_code ec;
    for (const fs::path& candidate :
         {dir / std::string(name), dir.parent_path() / std::string(build_folder(name)) / std::string(name)})
        if (fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}

}  // namespace tarnwick::programs
