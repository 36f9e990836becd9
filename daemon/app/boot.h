// The boot sequence: the one long-running operation of tarnwick_d.
//
// It takes the port and the single-instance lock, records effective-port,
// starts the HTTP server at once (so /health answers while the rest runs),
// performs a requested reset, opens and migrates the database, builds the
// shared state, starts every background task, reports the boot and then
// waits until an essential task ends or shut-down is requested, after which
// it flushes and returns. Success means a clean end (including "another
// daemon already serves this data folder"); an error ends the process with
// a failing status.
#pragma once

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/runtime/state.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::telemetry {
class Client;
}
namespace tarnwick::app {
struct DiagnosticsRecord;
}

namespace tarnwick::boot {

struct StartOptions {
    // The loaded settings, shared read-only with the server and the tasks.
    std::shared_ptr<const config::Config> config;
    std::filesystem::path db_path;
    std::filesystem::path identity_path;
    // Folder of the API token file: effective-port goes there.
    std::filesystem::path data_dir;
    std::uint16_t mcp_port = 3333;
    bool enable_vector_search = true;
    state::StateSettings state;
    // ".reset-pending" when a "Delete all data" request waits.
    std::optional<std::filesystem::path> pending_reset;
    bool reset_db = false;
    bool reset_identity = false;
    // --replace-inferred-work was given (its plan file, when one followed).
    bool replace_inferred_work = false;
    std::optional<std::filesystem::path> plan_file;
    // Folder of boot.log; the runtime-stall watchdog runs only when known.
    std::optional<std::filesystem::path> boot_log_folder;
    bool e2e_mode = false;
    // Scene file of the simulated desktop the capture reads; without one
    // there are no desktop services and capture stays off.
    std::optional<std::filesystem::path> sim_scene;
    // The analytics event client; null sends nothing.
    std::shared_ptr<telemetry::Client> telemetry;
    // The daemon's recent warnings and errors and its start time, for the
    // diagnostics routes; null: the boot keeps a record of its own.
    std::shared_ptr<const app::DiagnosticsRecord> diagnostics;
    // Set by the boot when the process must start again after this run
    // (damage found after the start that only a start's open repairs, or
    // model settings that changed after it).
    std::shared_ptr<std::atomic<bool>> restart_to_repair;
};

struct Runtime {
    boost::asio::io_context* io = nullptr;
    BlockingPool* blocking = nullptr;
};

boost::asio::awaitable<Result<void>> run(Runtime rt, StartOptions opts);

}  // namespace tarnwick::boot
