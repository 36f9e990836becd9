// Runtime-stall watchdog: notices from outside the asynchronous runtime that
// it has stopped making progress, and leaves a record of it (standard error,
// boot.log and the marker ".runtime-stall"). It never tries to cure a stall.
//
// A plain thread hands the runtime a heartbeat every 10 seconds (the runtime
// stores "now" when it runs it) and checks how long the heartbeat has been
// silent; it reports once when the silence passes 300 seconds, re-arming
// when the heartbeat is fresh again. The runtime is never woken for it. The next start turns a marker left behind into a warning and
// an analytics event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/mutex.h"

namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::watchdog {

inline constexpr std::uint64_t kStallThresholdMs = 300'000;
inline constexpr std::chrono::seconds kCheckInterval{10};

// The check of one wake-up of the watchdog thread. Returns the whole seconds
// of silence to report, once per stall.
class StallDetector {
public:
    explicit StallDetector(std::uint64_t threshold_ms = kStallThresholdMs) : threshold_(threshold_ms) {}
    std::optional<std::uint64_t> check(std::uint64_t now_ms, std::uint64_t last_beat_ms);

private:
    std::uint64_t threshold_;
    bool reported_ = false;
};

// "RUNTIME STALL: async runtime silent for <s>s (reported, not acted on)".
std::string stall_message(std::uint64_t seconds);

// Records a stall: standard error, the boot log line, and the marker file in
// `folder` holding the seconds (errors ignored).
void record_stall(const std::filesystem::path& folder, std::uint64_t seconds);

// Reads the marker a previous run left in `folder`; when there is one (valid
// UTF-8), deletes it, warns "previous daemon recorded a runtime stall" and
// sends the "daemon_runtime_stall" event with its trimmed text through
// `events` (none when null).
void report_previous_stall(const std::filesystem::path& folder, telemetry::Client* events = nullptr);

// The heartbeat task and the "runtime-watchdog" thread, owned by the boot,
// which stops them before the final checkpoint.
class Watchdog {
public:
    Watchdog() = default;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Stops and joins.
    ~Watchdog();

    // Starts the thread, which hands its heartbeats to `ex`; a thread that
    // cannot be started is logged and the daemon runs on without one.
    void start(boost::asio::any_io_executor ex, std::filesystem::path folder);
    // Ends the heartbeats (one still queued records nothing) and joins the
    // thread at once.
    void stop();

private:
    // Shared with the heartbeats handed to the runtime, which may outlive a
    // stopped watchdog until the runtime runs them. Times are milliseconds since the watchdog was
    // made (monotonic).
    struct Beat {
        const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
        std::atomic<std::uint64_t> last{0};
        std::atomic<bool> stopped{false};
        std::uint64_t now_ms() const;
    };
    std::shared_ptr<Beat> beat_ = std::make_shared<Beat>();
    Mutex mu_;
    CondVar wake_;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::thread thread_;
};

}  // namespace tarnwick::watchdog
