// The record the boot publishes to the HTTP server once every task it
// serves is running: the database pool and the shared capture state (more
// members join as their subsystems are built). Until it is published the
// server answers only /health.
#pragma once

#include <memory>

#include "daemon/state.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::daemon {

struct AppState {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<state::AppState> state;
};

}  // namespace tarnwick::daemon
