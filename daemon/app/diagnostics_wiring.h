// The diagnostics of this process: the ring of recent warnings and errors
// (filled by a log observer while diagnostics are on) and what the
// diagnostics routes need besides the request.
#pragma once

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

// Starts keeping recent warnings and errors (once; nothing while the
// diagnostics switch is off) and notes the daemon's start.
void start_diagnostics();

// The routes' options; the capture health comes from `capture`.
diagnostics::Options diagnostics_options(std::shared_ptr<capture::CaptureLive> capture);

// The resource report that follows each capture power-meter report: one
// "db_lane_performance" event per database lane (write, read, scan) with its
// checkouts and wait and hold times since the last report (the statistics
// are reset), then "daemon_memory_components" with the SQLite page caches of
// the connections sampled, the database and log file sizes, the vector
// index and the wiki's page vectors. Either handle may be null.
std::vector<std::pair<std::string, diagnostics::EventProperties>> resource_events(db::Db* db,
                                                                                  const search::SearchHandle* search);

// What the capture power meter reads: the capture's counters.
diagnostics::MeterReading read_capture_meter(const capture::CapturePowerMeter& meter);

}  // namespace tarnwick::app
