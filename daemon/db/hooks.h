// Services of the daemon that the database layer reports to but does not
// own: the boot status shown by /health, the boot heartbeat, and product
// analytics. The caller of the open hands them in (`OpenOptions::hooks`);
// the pool keeps them for the migrations and the deferred integrity check.
// An unset hook (tools and tests that pass none) reports nowhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::db {

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Hooks {
    // Boot status: phase, detail, optional progress fraction 0..1.
    std::function<void(std::string_view, std::string_view, std::optional<double>)> set_phase;
    // Keeps the boot heartbeat fresh during long blocking work.
    std::function<void()> touch_heartbeat;
    // One analytics event (fire and forget).
    std::function<void(std::string_view, const Properties&)> telemetry;

    // Each reports through its hook, or does nothing when the hook is unset.
    void report_phase(std::string_view phase, std::string_view detail, std::optional<double> progress) const;
    // Boot status "repairing" with a detail; progress 1.0 when `done`.
    void set_repairing_status(std::string_view detail, bool done) const;
    void heartbeat() const;
    void send_telemetry(std::string_view event, const Properties& props) const;
};

}  // namespace tarnwick::db
