// Where the desktop program's analytics go: the analytics service
// ("analytics_host", https when the address names no scheme) with the
// project key ("analytics_project_key"), and the product's telemetry relay
// ("telemetry_relay_host", optional), which is tried first when set. Off
// unless the service and the key are both set, and always under an
// end-to-end test.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::gui::analytics {

struct AnalyticsSettings {
    std::string project_key;
    // Base addresses without a trailing "/"; `relay_base` empty when unset.
    std::string service_base;
    std::string relay_base;
};

std::optional<AnalyticsSettings> read_analytics_settings(const std::filesystem::path& config_file);

// The service as the program's settings name it now.
using AnalyticsSettingsRead = std::function<std::optional<AnalyticsSettings>()>;

}  // namespace tarnwick::gui::analytics
