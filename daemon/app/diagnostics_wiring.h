// The diagnostics of this process: the ring of recent warnings and errors
// (filled by a log observer while diagnostics are on) and what the
// diagnostics routes need besides the request.
#pragma once

#include <memory>

#include "daemon/diagnostics/routes.h"

namespace tarnwick::capture {
class CaptureLive;
}

namespace tarnwick::app {

// Starts keeping recent warnings and errors (once; nothing while the
// diagnostics switch is off) and notes the daemon's start.
void start_diagnostics();

// The routes' options; the capture health comes from `capture`.
diagnostics::Options diagnostics_options(std::shared_ptr<capture::CaptureLive> capture);

}  // namespace tarnwick::app
