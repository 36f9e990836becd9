// The onboarding seeding task with what the wiring hands it: the gate, the
// database, the settings, whether this start created the database, and the
// screen (blacklist, redaction, attention gate) and desktop of its sources.
#pragma once

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/result.h"
#include "daemon/app/boot_tasks.h"
#include "daemon/onboarding/open_windows.h"

namespace tarnwick::platform {
struct Services;
}

namespace tarnwick::app {

// The capture's private-window check (process arguments, then a browser's
// accessibility tree) for the open-windows sweep; null without services.
open_windows::PrivateWindowCheck private_window_check(std::shared_ptr<const platform::Services> services);

boost::asio::awaitable<Result<void>> run_onboarding_seeding(boot::TaskContext ctx);

}  // namespace tarnwick::app
