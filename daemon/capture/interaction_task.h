// The click recorder's place in the daemon's run: attached to the shared
// state at start, so that starting a workflow recording installs the mouse
// hook. Detaching it (the shut-down does) ends the recorder's threads once
// the clicks already seen are stored.
#pragma once

#include <memory>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::platform {
struct Services;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::interaction {

// Attaches an `InteractionHook` over `services` to `state` at once; the
// returned task has nothing more to do.
boost::asio::awaitable<Result<void>> run_interaction_hook(std::shared_ptr<db::Db> db,
                                                          const platform::Services& services,
                                                          std::shared_ptr<state::AppState> state);

}  // namespace tarnwick::interaction
