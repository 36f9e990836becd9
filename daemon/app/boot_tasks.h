// The background tasks the boot starts, in one table.
//
// This is the one place where a subsystem plugs in its long-running task:
// add an entry to `background_tasks()` (boot_tasks.cpp) with the stage at which
// the boot starts it, whether its end must stop the daemon, and, for the
// one-shot maintenance jobs, the condition under which it runs at all. The
// boot starts the entries of each stage in table order.
#pragma once

#include <atomic>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/runtime/gateway_pause.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::state {
class AppState;
}
namespace tarnwick::identity_state {
struct IdentityState;
}
namespace tarnwick::shutdown {
class Shutdown;
}
namespace tarnwick::capture {
class ForegroundTracker;
class Sightings;
}
namespace tarnwick::platform {
struct Services;
}
namespace tarnwick::server {
class ServingSignal;
}
namespace tarnwick::search {
struct SearchHandle;
}
namespace tarnwick::privacy {
struct VectorUpkeep;
}
namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::app {
struct Shared;
}

namespace tarnwick::boot {

// The privacy jobs' and routes' view of the vector index; none without one.
std::shared_ptr<const privacy::VectorUpkeep> vector_upkeep(std::shared_ptr<search::SearchHandle> h);

// What every task may take from the boot. Shared records live as long as
// their last holder.
struct TaskContext {
    boost::asio::io_context* io = nullptr;
    BlockingPool* blocking = nullptr;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<db::Db> db;
    std::shared_ptr<state::AppState> state;
    // The search handle: database, vector index and blocking pool.
    std::shared_ptr<search::SearchHandle> search;
    std::shared_ptr<shutdown::Shutdown> shutdown;
    // The user's name from the identity file.
    std::shared_ptr<identity_state::IdentityState> identity;
    // Foreground-time credits not yet written; the boot writes what is left
    // at shut-down.
    std::shared_ptr<capture::ForegroundTracker> tracker;
    std::shared_ptr<capture::Sightings> sightings;
    // The desktop the capture reads; null when none is available, and then
    // the capture tasks are not started.
    std::shared_ptr<const platform::Services> services;
    // The database open left its integrity check for later.
    bool integrity_deferred = false;
    // Fired once the HTTP server serves; dropped when it never will.
    std::shared_ptr<server::ServingSignal> serving;
    // The daemon runs a reviewed work rebuild and starts no ordinary task.
    bool replace_inferred_work = false;
    // The model cooldown every background model task shares.
    std::shared_ptr<runtime::GatewayPause> gateway_pause;
    // The analytics event client; null when analytics are off.
    std::shared_ptr<telemetry::Client> telemetry;
    // The database file did not exist before this start.
    bool fresh_db = false;
    // Set when the daemon must start again once stopped: the deferred
    // integrity check found damage that only the open at a start repairs,
    // or the model settings changed under the tasks built from them.
    std::shared_ptr<std::atomic<bool>> restart_to_repair;
    // The objects several routes and tasks share (what the capture
    // publishes, the body state, send detection's context, ...).
    std::shared_ptr<app::Shared> shared;
};

enum class Stage {
    // Started right after the HTTP server, before the database opens; only
    // the runtime, the settings, the shut-down signal and `serving` are set.
    server_started,
    // Started before the HTTP server serves every route (capture loop and
    // the tasks that feed what the routes read).
    before_publish,
    // Started once the shared state is published.
    after_publish,
    // One-shot maintenance jobs, started last and only when `wanted` says so.
    maintenance,
};

struct BackgroundTask {
    std::string name;
    Stage stage = Stage::after_publish;
    // When this task ends, for any reason, the daemon shuts down in order;
    // the end is logged as "<name> exited: <outcome>".
    bool essential = false;
    // Start condition; an empty function means always.
    std::function<bool(const TaskContext&)> wanted;
    std::function<boost::asio::awaitable<Result<void>>(TaskContext)> run;
};

std::vector<BackgroundTask> background_tasks();

}  // namespace tarnwick::boot
