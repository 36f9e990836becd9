// What the boot is doing right now, for the health route.
//
// While the daemon opens, migrates or repairs its database, the HTTP server
// already answers /health; the desktop program polls it to tell a slow boot
// from a hung one. The boot steps report a phase (a fixed key such as
// "opening-db"), a detail shown to the user, an optional fraction done and a
// heartbeat. The record is absent before the first phase and after the boot
// clears it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"

namespace tarnwick::boot_progress {

using Instant = std::chrono::steady_clock::time_point;

struct Record {
    std::string phase;
    std::string detail;
    std::optional<float> progress;
    Instant phase_started;
    Instant heartbeat;
};

// The record behind a mutex. The boot owns the daemon's one and hands it to
// the /health documents; tests build their own.
class BootProgress {
public:
    // Sets the phase and detail, clears the progress and refreshes the
    // heartbeat. The phase's start time is kept when the phase key is the same
    // as the current one, so /health reports the time spent in the phase, not
    // since its last message.
    void set_phase(std::string_view phase, std::string_view detail, Instant now = std::chrono::steady_clock::now());
    // The same, with the fraction of the phase done (0.0 to 1.0).
    void set_phase_progress(std::string_view phase, std::string_view detail, float fraction,
                            Instant now = std::chrono::steady_clock::now());
    // Refreshes the heartbeat when a phase is current; nothing otherwise.
    void touch(Instant now = std::chrono::steady_clock::now());
    void clear();
    std::optional<Record> snapshot() const;

private:
    void set(std::string_view phase, std::string_view detail, std::optional<float> progress,
             Instant now);
    mutable Mutex mu_;
    std::optional<Record> record_ GUARDED_BY(mu_);
};

// The /health body as compact JSON with its members in name order: status,
// service and version always; phase, detail, progress (when set),
// heartbeat_age_ms and phase_elapsed_ms while a phase is current.
std::string health_body(std::string_view status, const std::optional<Record>& record, Instant now);
// "starting" with the boot's record, now.
std::string starting_body(const BootProgress& progress);
// "ok", without any boot members.
std::string ready_body();
// "ok" with further members (what the store has to tell), merged in name
// order.
std::string ready_body(const nlohmann::json& members);

}  // namespace tarnwick::boot_progress
