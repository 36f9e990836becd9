// The onboarding seeding task with what the wiring hands it: the gate, the
// database, the settings, whether this start created the database, and the
// screen (blacklist, redaction, attention gate) and desktop of its sources.
#pragma once

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/app/boot_tasks.h"

namespace tarnwick::app {

boost::asio::awaitable<Result<void>> run_onboarding_seeding(boot::TaskContext ctx);

}  // namespace tarnwick::app
