// The records one run of the desktop program leaves for the next: the
// heartbeat record `app-alive.json` (present while a run is alive, removed
// by a clean exit), the update-restart marker, and the exit reason of the
// current run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "core/settings/config.h"

namespace tarnwick::gui::lifecycle {

// The folder of the program's markers: the folder of the configured
// identity file (normally ~/.tarnwick/), the data folder while the settings
// cannot be read.
std::filesystem::path data_folder(const Result<config::Config>& settings);
// The program's own application-data folder
// (${XDG_DATA_HOME:-~/.local/share}/com.velto.tarnwick).
std::filesystem::path app_data_folder();

// Why this run ends, recorded by whoever asks for the end; one per run.
class ExitReason {
public:
    // First reason wins; later calls change nothing.
    void set(const std::string& reason);
    // The recorded reason, or "system" when none was recorded.
    std::string get() const;

private:
    mutable Mutex mutex_;
    std::optional<std::string> reason_ GUARDED_BY(mutex_);
};

// Writes compact JSON in place (no temporary file), creating the folder.
// A failure is logged, never returned.
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// Any JSON value the file holds; nothing when missing, unreadable or invalid.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

std::int64_t now_ms();

nlohmann::json alive_record(std::int64_t started_at_ms, std::uint32_t pid, std::int64_t heartbeat_at_ms);
void write_alive_record(const std::filesystem::path& folder, std::int64_t started_at_ms, std::uint32_t pid);
void clear_app_alive(const std::filesystem::path& folder);

// One launch event: its name and properties.
using LaunchEvent = std::pair<std::string, nlohmann::json>;

// Reads how the previous run ended and whether this run follows an update
// restart, clears the consumed markers, and returns the launch events in
// order ("app_unclean_exit", "updater_restart_landed", "app_launch").
std::vector<LaunchEvent> check_previous_run(const std::filesystem::path& folder, std::int64_t now);

// The heartbeat: rewrites the record every 60 s; counts writes so that an
// hourly "app_heartbeat" goes out with every 60th.
class Heartbeat {
public:
    Heartbeat(std::filesystem::path folder, std::int64_t started_at_ms, std::uint32_t pid)
        : folder_(std::move(folder)), started_at_ms_(started_at_ms), pid_(pid) {}
    // One tick: writes the record; returns the hourly event when due.
    std::optional<LaunchEvent> tick();

private:
    std::filesystem::path folder_;
    std::int64_t started_at_ms_;
    std::uint32_t pid_;
    std::uint32_t ticks_ = 0;
};

}  // namespace tarnwick::gui::lifecycle
