// The local API routes of the capture: pause and resume, status, health,
// accessibility status and what is in front.
#pragma once

#include <functional>

#include "base/result.h"
#include "core/api/preference_replies.h"
#include "daemon/capture/frame.h"
#include "daemon/capture/live.h"
#include "daemon/server/routes.h"

namespace tarnwick::capture {

nlohmann::json capture_pause_json(std::int64_t paused_until, bool off_hours);
nlohmann::json capture_health_json(const CaptureHealth& h);

// The four texts of the foreground route, or empty texts when nothing may
// be shown: paused, outside the capture window, blacklisted or private.
// Redacted with the current settings. Reads the latest frame of `live`, or
// its fresh reading when that frame is older than 30 s.
api::ForegroundReply foreground_info(state::AppState& app, CaptureLive& live);

// The routes read the capture's shared state in `live`.
Result<void> register_capture_routes(server::RouteTable& table, std::shared_ptr<CaptureLive> live);

}  // namespace tarnwick::capture
