#include "gui/sidecar/failure_report.h"

namespace tarnwick::gui::sidecar {

nlohmann::json exception_properties(const std::string& kind, const std::string& message, const nlohmann::json& extra) {
    nlohmann::json props = extra.is_object() ? extra : nlohmann::json::object();
    props["$exception_list"] = nlohmann::json::array(
        {{{"type", kind},
          {"value", message},
          {"mechanism", {{"handled", true}, {"synthetic", false}, {"type", "tarnwick_desktop_runtime"}}}}});
    props["$exception_type"] = kind;
    props["$exception_message"] = message;
    props["message"] = message;
    return props;
}

void capture_exception(const AnalyticsCapture& capture, const std::string& kind, const std::string& message,
                       const nlohmann::json& extra) {
    if (capture) capture("$exception", exception_properties(kind, message, extra));
}

std::function<void(const std::string&, const std::string&)> failure_reporter(AnalyticsCapture capture) {
    return [capture = std::move(capture)](const std::string& reason, const std::string& detail) {
        capture_exception(capture, "daemon_supervisor", "daemon supervisor: " + reason,
                          {{"reason", reason}, {"detail", detail}});
    };
}

}  // namespace tarnwick::gui::sidecar
