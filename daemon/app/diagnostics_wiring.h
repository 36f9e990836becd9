// The diagnostics of this process: the ring of recent warnings and errors
// (filled by a log observer while diagnostics are on) and what the
// diagnostics routes need besides the request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/diagnostics/power_meter.h"
#include "daemon/diagnostics/routes.h"

namespace tarnwick::capture {
class CaptureLive;
struct CapturePowerMeter;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::search {
struct SearchHandle;
}

namespace tarnwick::app {

// The diagnostics of one daemon: the ring of its recent warnings and errors
// and when it started. `main` makes it before the boot and hands it on
// (`boot::StartOptions`, `app::Shared`).
struct DiagnosticsRecord {
    std::shared_ptr<diagnostics::LogRing> ring;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    DiagnosticsRecord();
};

// Starts keeping recent warnings and errors in `record`'s ring (nothing
// while the diagnostics switch is off). Called once per record; the log
// observer it adds holds the ring weakly.
void start_diagnostics(const DiagnosticsRecord& record);

// The routes' options: the ring and start time of `record`; the capture
// health comes from `capture`.
diagnostics::Options diagnostics_options(const DiagnosticsRecord& record,
                                         std::shared_ptr<capture::CaptureLive> capture);

// The resource report that follows each capture power-meter report: one
// "db_lane_performance" event per lane (write, read, scan) of `db` with its
// checkouts and wait and hold times since the last report (that database's
// statistics are reset), then "daemon_memory_components" with the SQLite page caches of
// the connections sampled, the database and log file sizes, the vector
// index and the wiki's page vectors. Either handle may be null.
std::vector<std::pair<std::string, diagnostics::EventProperties>> resource_events(db::Db* db,
                                                                                  const search::SearchHandle* search);

// What the capture power meter reads: the capture's counters.
diagnostics::MeterReading read_capture_meter(const capture::CapturePowerMeter& meter);

}  // namespace tarnwick::app
