// Where the database layer's reports go in the running daemon: its phases
// (opening, repairing, migrating with the step) and heartbeat to the boot's
// /health progress record, its events ("db_open_check",
// "db_corruption_detected", "db_repair") to the analytics client.
#pragma once

#include <memory>

#include "daemon/db/hooks.h"

namespace tarnwick::boot_progress {
class BootProgress;
}
namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::app {

// The hooks the boot hands to the database open. Either receiver may be
// null: its reports then go nowhere.
db::Hooks db_report_hooks(std::shared_ptr<boot_progress::BootProgress> progress,
                          std::shared_ptr<telemetry::Client> telemetry);

}  // namespace tarnwick::app
