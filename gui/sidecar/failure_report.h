// Failures the desktop program cannot fix by itself, as analytics exception
// events: the event's properties, and the supervisor's report per reason.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::sidecar {

// The "$exception" properties: `extra` (when an object) plus the exception
// list, type and message, which replace keys of the same names.
nlohmann::json exception_properties(const std::string& kind, const std::string& message, const nlohmann::json& extra);

using AnalyticsCapture = std::function<void(const std::string& event, const nlohmann::json& properties)>;

// A `report_failure` for SupervisorOptions: kind "daemon_supervisor",
// message "daemon supervisor: <reason>", extra {reason, detail}. (The
// supervisor sends each reason once per run.)
std::function<void(const std::string& reason, const std::string& detail)> failure_reporter(AnalyticsCapture capture);

// capture_exception over an analytics capture function.
void capture_exception(const AnalyticsCapture& capture, const std::string& kind, const std::string& message,
                       const nlohmann::json& extra);

}  // namespace tarnwick::gui::sidecar
