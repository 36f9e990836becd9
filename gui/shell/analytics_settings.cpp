#include "gui/shell/analytics_settings.h"

#include <toml++/toml.h>

#include "base/fs.h"
#include "base/unicode.h"
#include "core/settings/config.h"

namespace tarnwick::gui::analytics {

std::optional<AnalyticsSettings> read_analytics_settings(const std::filesystem::path& config_file) {
    auto service = config::analytics_capture(config_file);
    if (!service) return std::nullopt;
    AnalyticsSettings s;
    s.project_key = service->project_key;
    s.service_base = service->capture_url.substr(0, service->capture_url.size() - std::string_view("/capture/").size());
    if (auto text = try_read_file(config_file)) {
        try {
            auto t = toml::parse(*text);
            std::string relay(text::trim_ws(t["telemetry_relay_host"].value_or(std::string())));
            if (!relay.empty() && relay.find("://") == std::string::npos) relay = "https://" + relay;
            while (!relay.empty() && relay.back() == '/') relay.pop_back();
            s.relay_base = std::move(relay);
        } catch (const toml::parse_error&) {
        }
    }
    return s;
}

}  // namespace tarnwick::gui::analytics
