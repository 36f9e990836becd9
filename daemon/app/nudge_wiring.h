// How the daemon wires the nudge pipeline: the clock it runs on (the real
// clock; under TARNWICK_E2E a test may start it at a chosen instant), the
// services of other subsystems it is given, and its tick.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "daemon/nudges/routes.h"
#include "daemon/nudges/services.h"

namespace tarnwick::app {

// A clock for the nudge pipeline and its routes. Under TARNWICK_E2E,
// TARNWICK_E2E_CLOCK_START (Unix seconds) starts it at that instant; it then
// runs at the real pace. The boot makes one (`Shared::nudge_clock`): the
// routes and both tasks must read the same time.
std::shared_ptr<const Clock> make_nudge_clock();
// The scheduler's and proactivity task's period (TARNWICK_E2E_NUDGE_TICK_MS
// under TARNWICK_E2E, else 30 s).
std::chrono::milliseconds nudge_tick();
// What the pipeline takes from other subsystems of this build.
nudges::Services nudge_services();
nudges::RouteDeps nudge_route_deps(std::shared_ptr<const Clock> clock);

}  // namespace tarnwick::app
