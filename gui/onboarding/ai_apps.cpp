#include "gui/onboarding/ai_apps.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tarnwick::gui::onboarding {

namespace {

namespace fs = std::filesystem;

struct Known {
    std::string_view name;
    std::vector<std::string_view> ids;
};

// Programs that use MCP servers, by the desktop ids their packages install.
const std::vector<Known>& known() {
    static const std::vector<Known> k = {
        {"Claude", {"claude-desktop.desktop", "claude.desktop", "com.anthropic.claude.desktop"}},
        {"Cursor", {"cursor.desktop", "co.anysphere.cursor.desktop"}},
        {"VS Code", {"code.desktop", "com.visualstudio.code.desktop", "code_code.desktop"}},
        {"Windsurf", {"windsurf.desktop"}},
        {"Zed", {"dev.zed.Zed.desktop", "zed.desktop"}},
    };
    return k;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

std::vector<fs::path> application_dirs() {
    const std::string home = env_or("HOME", "");
    std::vector<fs::path> out;
    out.push_back(fs::path(env_or("XDG_DATA_HOME", home + "/.local/share")) / "applications");
    out.push_back(fs::path(home) / ".local/share/flatpak/exports/share/applications");
    const std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    for (std::size_t at = 0; at <= dirs.size();) {
        const auto colon = dirs.find(':', at);
        const auto part = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!part.empty()) out.push_back(fs::path(part) / "applications");
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    out.push_back("/var/lib/flatpak/exports/share/applications");
    out.push_back("/var/lib/snapd/desktop/applications");
    return out;
}

std::vector<AiApp> installed_ai_apps(const std::vector<fs::path>& dirs) {
    std::vector<AiApp> out;
    for (const auto& k : known()) {
        bool found = false;
        for (const auto& dir : dirs) {
            for (auto id : k.ids) {
                std::error_code ec;
                const auto entry = dir / std::string(id);
                if (fs::is_regular_file(entry, ec)) {
                    out.push_back({std::string(k.name), entry});
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    return out;
}

}  // namespace tarnwick::gui::onboarding
