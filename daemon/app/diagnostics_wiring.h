// The diagnostics of this process: the ring of recent warnings and errors
// (filled by a log observer while diagnostics are on) and what the
// diagnostics routes need besides the request.
#pragma once

#include <memory>

#include "daemon/diagnostics/routes.h"

namespace tarnwick::app {

// Starts keeping recent warnings and errors (once; nothing while the
// diagnostics switch is off) and notes the daemon's start.
void start_diagnostics();

diagnostics::Options diagnostics_options();

}  // namespace tarnwick::app
