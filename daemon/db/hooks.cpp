#include "daemon/db/hooks.h"

namespace tarnwick::db {

void Hooks::report_phase(std::string_view phase, std::string_view detail, std::optional<double> progress) const {
    if (set_phase) set_phase(phase, detail, progress);
}

void Hooks::set_repairing_status(std::string_view detail, bool done) const {
    report_phase("repairing", detail, done ? std::optional<double>(1.0) : std::nullopt);
}

void Hooks::heartbeat() const {
    if (touch_heartbeat) touch_heartbeat();
}

void Hooks::send_telemetry(std::string_view event, const Properties& props) const {
    if (telemetry) telemetry(event, props);
}

}  // namespace tarnwick::db
