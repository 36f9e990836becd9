// The local API routes of the capture: pause and resume, status, health,
// accessibility status and what is in front.
#pragma once

#include <functional>

#include "base/result.h"
#include "daemon/capture/frame.h"
#include "daemon/server/routes.h"

namespace tarnwick::capture {

// A fresh reading of the foreground window for the live route; set by
// whoever starts the capture (no reading without it).
void set_live_reader(std::function<Result<CaptureFrame>()> reader);

nlohmann::json capture_pause_json(std::int64_t paused_until, bool off_hours);
nlohmann::json capture_health_json();

// The four texts of the foreground route, or empty texts when nothing may
// be shown: paused, outside the capture window, blacklisted or private.
// Redacted with the current settings.
nlohmann::json foreground_info(state::AppState& app);

Result<void> register_capture_routes(server::RouteTable& table);

}  // namespace tarnwick::capture
