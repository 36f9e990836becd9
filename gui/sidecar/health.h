// The health supervisor: a periodic check of the daemon from outside (can it
// be reached, is it still starting, does it have its accessibility
// permission, is capture making progress, is the disk full), automatic
// recovery within a restart budget, and the published verdict: the
// "health-status" event, in-app notices with a six-hour repeat guard, the
// tray tooltip, analytics and the daemon-down report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "core/settings/config.h"
#include "gui/client/health.h"

namespace tarnwick::gui::sidecar {
class Supervisor;
}

namespace tarnwick::gui::health {

enum class HealthState {
    Ok, PermissionRevoked, StaleGrant, DaemonDown, DaemonDownCorruptDb, DaemonDownReadOnlyDb, DaemonDownDiskIoDb,
    CaptureStuck, DaemonStarting
};

std::string_view debug_name(HealthState s);
std::string_view event_name(HealthState s);   // in "health-status"
std::string_view report_name(HealthState s);  // in snapshots and analytics
std::string_view status_message(HealthState s);
std::string_view status_title(HealthState s);  // tray tooltip
// The in-app notice for a state, or nothing.
std::optional<std::string_view> notice_text(HealthState s, bool exhausted);
extern const std::string_view kRepairingNotice;
// Every text the supervisor shows a user: the titles, messages and notices
// of all states, the repair notice and the disk-full pair.
std::vector<std::string_view> user_texts();
bool is_down_state(HealthState s);

// {"state", "message", "recovering", "exhausted"}, in this order.
nlohmann::ordered_json status_payload(HealthState s, bool recovering, bool exhausted);

// The last 12 lines of boot.log text (CR dropped), at most 2000 characters.
std::string boot_log_tail(std::string_view text);

// What the health supervisor reaches of the rest of the program.
struct HealthHooks {
    std::function<Result<config::Config>()> settings;  // the program's settings source
    // Daemon client for a configured port (the program's follows where the
    // supervisor moved the daemon); none set: every check finds no client.
    std::function<client::ClientResult<client::McpClient>(std::uint16_t)> build_client;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<void(const std::string& text)> notify;  // in-app message, source "health"
    std::function<void(const std::string& title)> set_tray_title;
    std::function<void(const std::string& name, const nlohmann::json& props)> analytics;
    std::function<void(const std::string& kind, const std::string& message, const nlohmann::json& props)>
        capture_exception;
    // Onboarding still running (or a tutorial replay): the permission prompt
    // is left to it.
    std::function<bool()> onboarding_active;
    // Refreshes the capture-pause display; called after a check that found
    // the daemon Ok or capture stuck, on the check's thread once the check
    // has ended (so it never holds up the next one).
    std::function<void()> sync_capture_pause;
    std::weak_ptr<sidecar::Supervisor> supervisor;
    // Clocks, replaceable by tests.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<std::chrono::system_clock::time_point()> wall_now;
};

class HealthMonitor : public std::enable_shared_from_this<HealthMonitor> {
public:
    static std::shared_ptr<HealthMonitor> create(HealthHooks hooks);
    ~HealthMonitor();

    // The periodic loop on its own thread: first check after `first_delay`.
    void start_loop(std::chrono::milliseconds first_delay = std::chrono::seconds(15));
    void stop_loop();
    // One check, serialised with every other check, then the capture-pause
    // sync it asked for.
    void run_check();
    // Focus re-check: forgets a give-up and checks again (only while a
    // problem is published).
    void recheck_now();

    // Another part of the program asked the daemon and got no answer: the
    // loop checks now instead of at its next round (at most once in 15 s;
    // while a problem is published it already checks every 3 s).
    void suspect();

    // Starts the 20-second grace after a restart made elsewhere.
    void note_restart();
    HealthState state() const;
    bool exhausted() const;
    nlohmann::json snapshot_for_report() const;
    bool health_confirmed_ok() const;
    bool capture_permission_required() const;

private:
    explicit HealthMonitor(HealthHooks hooks);
    // The check itself; true when it asks for the capture-pause sync.
    bool check();
    void publish(HealthState s, HealthState previous, bool recovering, bool check_exhausted);
    bool restart_allowed();
    void record_restart();
    void restart_daemon();
    void notify_user(HealthState s, bool exhausted);
    void notify_repairing(const std::optional<client::StartingInfo>& info);
    void report_daemon_down(bool exhausted, HealthState s);
    std::chrono::steady_clock::time_point now() const { return hooks_.steady_now(); }

    HealthHooks hooks_;
    Mutex tick_lock_ ACQUIRED_BEFORE(m_);  // one check at a time
    mutable Mutex m_;  // guards the fields below (each read or written briefly)
    std::deque<std::chrono::steady_clock::time_point> restart_times_ GUARDED_BY(m_);
    std::optional<std::chrono::system_clock::time_point> last_check_at_ GUARDED_BY(m_);
    std::optional<std::chrono::steady_clock::time_point> revoked_since_ GUARDED_BY(m_), last_restart_ GUARDED_BY(m_),
        starting_since_ GUARDED_BY(m_);
    std::optional<std::int64_t> stale_restart_at_ GUARDED_BY(m_);
    std::uint32_t consecutive_down_ GUARDED_BY(m_) = 0;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_notice_ GUARDED_BY(m_);
    HealthState state_ GUARDED_BY(m_) = HealthState::Ok;
    bool emitted_exhausted_ GUARDED_BY(m_) = false, stale_restart_tried_ GUARDED_BY(m_) = false,
         revoked_prompt_fired_ GUARDED_BY(m_) = false, exhausted_ GUARDED_BY(m_) = false,
         storage_full_ GUARDED_BY(m_) = false;
    std::optional<client::StartingInfo> last_starting_info_ GUARDED_BY(m_);
    std::string last_repair_notice_ GUARDED_BY(m_);  // the daemon's repair notice last shown
    std::atomic<bool> confirmed_ok_{false};

    Mutex loop_mutex_;
    CondVar loop_cv_;
    bool loop_stop_ GUARDED_BY(loop_mutex_) = false;
    bool loop_wake_ GUARDED_BY(loop_mutex_) = false;
    std::optional<std::chrono::steady_clock::time_point> last_suspect_ GUARDED_BY(loop_mutex_);
    std::thread loop_;
};

// The windows whose focus gain means the user came back to the program: the
// companion, and the dashboard (the window that takes the keyboard here).
inline constexpr const char* kFocusRecheckWindows[] = {"companion", "settings"};

// One of those windows gained the keyboard focus: while a problem is
// published, one re-check of the monitor is handed to `spawn` (each gain
// hands one; they queue on the checks' lock); while all is well, or once
// the monitor is gone, nothing. Returns whether a re-check was handed over.
bool recheck_on_focus(const std::weak_ptr<HealthMonitor>& monitor,
                      const std::function<void(std::function<void()>)>& spawn);

}  // namespace tarnwick::gui::health
