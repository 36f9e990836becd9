#include "daemon/app/db_reports.h"

#include "daemon/app/boot_progress.h"
#include "daemon/app/telemetry.h"

namespace tarnwick::app {

db::Hooks db_report_hooks(std::shared_ptr<boot_progress::BootProgress> progress,
                          std::shared_ptr<telemetry::Client> telemetry) {
    db::Hooks hooks;
    if (progress) {
        hooks.set_phase = [progress](std::string_view phase, std::string_view detail, std::optional<double> done) {
            if (done)
                progress->set_phase_progress(phase, detail, static_cast<float>(*done));
            else
                progress->set_phase(phase, detail);
        };
        hooks.touch_heartbeat = [progress] { progress->touch(); };
    }
    if (telemetry)
        hooks.telemetry = [telemetry](std::string_view event, const db::Properties& props) {
            telemetry->capture(event, props);
        };
    return hooks;
}

}  // namespace tarnwick::app
