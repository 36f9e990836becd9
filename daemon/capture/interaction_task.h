// The click recorder's place in the daemon's run: attached to the shared
// state at start, so that starting a workflow recording installs the mouse
// hook, and taken down at shut-down.
#pragma once

#include <memory>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "core/base/blocking.h"
#include "core/base/result.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::platform {
struct Services;
}
namespace tarnwick::shutdown {
class Shutdown;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::interaction {

// Attaches an `InteractionHook` over `services` to `state` at once; the
// returned task waits for shut-down, then detaches it and stops a hook that a
// recording left installed.
boost::asio::awaitable<Result<void>> run_interaction_hook(std::shared_ptr<db::Db> db,
                                                          const platform::Services& services,
                                                          std::shared_ptr<state::AppState> state,
                                                          std::shared_ptr<shutdown::Shutdown> shutdown,
                                                          BlockingPool& pool);

}  // namespace tarnwick::interaction
