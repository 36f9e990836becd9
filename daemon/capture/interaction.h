// Click recording during a workflow recording: a pointer watch on a
// thread of its own, a worker that looks each click up (element, ancestors,
// foreground window, application) and stores it in `recording_events`.
// Clicks pass the same privacy gates as every other capture: pause, capture
// window, blacklist and private windows, redaction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "daemon/runtime/state.h"
#include "platform/platform.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db

namespace tarnwick::interaction {

struct ClickEvent {
    const char* button = "left";
    std::int64_t ts_ms = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct RecordingEvent {
    std::string kind = "click";
    std::optional<std::string> button;
    std::optional<std::string> element_name;
    std::optional<std::string> element_role;
    std::optional<std::string> element_path;
    std::optional<std::string> app;
    std::optional<std::string> window_title;
    bool private_window = false;  // in a browser started private as a whole
    std::int64_t session_started_at = 0;
    std::int64_t ts_ms = 0;
};

// "left", "right", "middle" for a button press; nothing for anything else.
const char* button_of(const platform::PointerEvent& event);
bool is_own_app(std::string_view app);
Result<void> insert_recording_event(db::Connection& c, const RecordingEvent& e);

// Why a click was not stored, or nothing when it was.
std::optional<std::string> privacy_gate(state::AppState& state, const RecordingEvent& e);

class InteractionHook final : public state::RecordingListener {
public:
    InteractionHook(std::shared_ptr<db::Db> db, platform::Services services, std::shared_ptr<state::AppState> state,
                    std::shared_ptr<const Clock> clock = nullptr);
    ~InteractionHook() override;

    // Starts the hook and worker threads; waits up to 2 s for the hook.
    void install(std::int64_t session_started_at);
    // Stops both threads after every queued click has been handled.
    void uninstall();
    bool installed() const override;

    void on_start(std::int64_t started_at) override { install(started_at); }
    void on_stop(std::int64_t, std::int64_t) override { uninstall(); }

private:
    struct Running;
    void run_worker(std::shared_ptr<Running> r);
    RecordingEvent look_up(platform::Automation* client, const ClickEvent& c, std::int64_t session);

    std::shared_ptr<db::Db> db_;
    platform::Services services_;
    std::weak_ptr<state::AppState> state_;
    std::shared_ptr<const Clock> clock_;
    // Ends a recorder's threads: asks the hook thread to end its pointer
    // watch, joins it, then lets the worker store what is queued and joins it.
    void stop_running(Running& r);

    mutable Mutex mu_;
    std::shared_ptr<Running> running_ GUARDED_BY(mu_);
    // Recorders whose hook did not report ready in time; their threads are
    // ended and joined at the next uninstall or at the latest here.
    std::vector<std::shared_ptr<Running>> abandoned_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::interaction
