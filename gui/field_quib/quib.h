// The field quib: a small mascot in a see-through window beside the text
// field the user types in, in any other application. A tap rewrites the
// field's draft, a hold or the pen button opens the edit panel.
//
// `FieldQuib` owns the quib's state (where it stands, shown or not, hovered,
// switched off), its window operations and the presses; `track` is the loop
// that follows the focused field through the daemon and decides to show,
// move or hide it. A focus event of the desktop wakes the loop at once and
// the loop asks again shortly after (the daemon may still see the old
// focus); between events it asks every few hundred milliseconds while a
// field holds the focus, about every three seconds more once the user has
// rested for 30 s, and an answer that did not change costs no window call.
// With no field focused and the desktop's focus events heard, it waits for
// an event (a slow look stays, for a focus change no event told).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/mutex_variants.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/commands/window_control.h"
#include "gui/field_quib/placement.h"

namespace tarnwick::gui::field_quib {

inline constexpr const char* kWindowLabel = "caret-quib";
inline constexpr const char* kClientUnavailable = "daemon_client_unavailable";
// With the desktop's focus events heard, the longest rest of a loop that
// found no field: a focus change wakes it, and so does a key or a button
// after a rest, so the look at the end of the rest only catches a change
// nothing told, at a time nobody types.
inline constexpr std::chrono::milliseconds kFocusEventRest{300000};
// How long a window newly in front that shows no field is looked at again
// before the loop waits for a focus event.
inline constexpr std::chrono::milliseconds kNewFrontLooks{10000};

enum class QuibPress { Tap, Hold, Pen };
const char* press_name(QuibPress p);

struct QuibDeps {
    // The host's window operations; null while the host is not up.
    std::function<WindowControl*()> windows;
    // Sends an event to the quib's page.
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<void(const std::string& name)> analytics;

    // Gates of the loop.
    std::function<bool()> onboarding_complete;
    std::function<bool()> model_access;
    std::function<bool()> edit_open;
    std::function<bool()> rewrite_running;
    std::function<bool()> dictation_active;
    // The daemon's focused element (POST /inline/focus-frame with identity).
    // A failure to make the daemon client at all carries the code
    // `kClientUnavailable`: the settings or the daemon's address could not be
    // had, which is another outage than a daemon that does not answer.
    // The loop's stop token goes with it: a probe the daemon is slow to
    // answer (or a daemon going away, retried) ends with the loop.
    std::function<Result<nlohmann::json>(std::stop_token)> probe;
    // Time since the user's last input; none when it cannot be read.
    std::function<std::optional<std::chrono::milliseconds>()> idle_for;
    // Warms the model connection while a field is in reach.
    std::function<void()> prewarm;

    // A press handed over with the pid of the field it was made on.
    std::function<void(QuibPress press, std::int32_t pid)> hand_over;

    // The clock the quib's spans are read on (a press's window, the gate
    // after it, the dictation shape's linger, the model's next ask; none:
    // the monotonic clock); tests step it.
    std::function<std::chrono::steady_clock::time_point()> clock;

    Workers* workers = nullptr;
};

// Whether the loop, its round's wait over, waits on: while the user has not
// touched keyboard or pointer for 30 s and does not dictate, up to 3 s more.
bool rests_longer(std::optional<std::chrono::milliseconds> idle, bool dictating,
                  std::chrono::steady_clock::duration since_wait);

class FieldQuib {
public:
    explicit FieldQuib(QuibDeps deps) : d_(std::move(deps)) {}

    // The loop; returns when `stop` is requested.
    void track(std::stop_token stop);
    // A focus change, a dictation start or stop, or a key or button pressed
    // after the keyboard rested: the loop looks again now.
    void wake();
    // One round of the loop without its wait; the wait it asks for.
    std::chrono::milliseconds round(std::stop_token stop = {});
    // The desktop's focus changes reach `wake`: with no field focused the
    // loop waits for them instead of looking every 600 ms.
    void hear_focus_events() { focus_heard_ = true; }

    void show(const QuibPlacement& p);
    void place(const QuibPlacement& p, bool reposition_only);
    void hide(bool fast);
    void dismiss_pending(bool fast);

    // The page's commands.
    void mark_ready();
    void set_hover(bool hovering);
    void handle_press(QuibPress press);
    void snooze();
    void dismiss();
    void set_enabled(bool on);
    bool enabled() const { return enabled_.load(); }
    // This launch runs the aquarium: while one of this program's windows
    // (the drop) is in front, the quib keeps out of its way.
    void set_aquarium_installed(bool on) { aquarium_.store(on); }
    // Presses swallowed while a rewrite the quib started ran (since the first
    // of a run of them began).
    std::uint64_t shield_clicks() const { return swallowed_.load(); }

    // A rewrite the quib started begins and ends.
    void quib_run_started();
    void quib_run_ended();

    // What the test-control listener answers for GET /quib.
    nlohmann::ordered_json test_snapshot() const;

private:
    bool gated();
    std::chrono::milliseconds rest_without_field();
    bool own_window_in_front();
    bool model_access();
    bool wait_or_wake(std::stop_token& stop, std::chrono::milliseconds d);
    void update_dictation_shape();
    void decide(const std::optional<QuibPlacement>& p);
    void confirm_frame();
    std::optional<MonitorInfo> monitor_at(WindowControl& w, double x, double y) const;

    QuibDeps d_;

    mutable Mutex mu_;  // the state below, never held across a call out
    std::optional<QuibPlacement> placement_ GUARDED_BY(mu_);
    bool shown_ GUARDED_BY(mu_) = false, page_ready_ GUARDED_BY(mu_) = false, show_pending_ GUARDED_BY(mu_) = false;
    std::chrono::steady_clock::time_point now() const { return d_.clock ? d_.clock() : std::chrono::steady_clock::now(); }
    std::optional<std::chrono::steady_clock::time_point> suppressed_until_ GUARDED_BY(mu_);
    std::optional<std::chrono::steady_clock::time_point> press_until_ GUARDED_BY(mu_);
    std::int32_t press_pid_ GUARDED_BY(mu_) = 0;
    std::optional<std::pair<double, double>> center_ GUARDED_BY(mu_);
    bool placed_grown_ GUARDED_BY(mu_) = false;  // the window was last sized with the room above
    // The frame last given to the window until the window is seen there: a
    // move can be lost while the window manager maps or sizes the window,
    // so an unchanged round looks once more (at most five times).
    std::optional<ScreenRect> unconfirmed_ GUARDED_BY(mu_);
    int confirm_looks_ GUARDED_BY(mu_) = 0;
    std::optional<std::chrono::steady_clock::time_point> dictation_seen_ GUARDED_BY(mu_);

    std::atomic<bool> enabled_{true}, visible_{false}, hovered_{false}, dictation_shape_{false}, aquarium_{false},
        focus_heard_{false};
    std::atomic<std::uint64_t> hide_generation_{0}, swallowed_{0}, taps_{0}, dictation_shapes_{0};
    std::atomic<int> runs_{0};

    // The loop's own: the last answer of the daemon and the placement it
    // gave (an unchanged answer is not decoded and measured again).
    bool warned_ = false;
    std::chrono::steady_clock::time_point wait_ended_at_{};
    std::optional<nlohmann::json> last_reply_;
    std::optional<QuibPlacement> last_placement_;
    // The window in front when the daemon last found no field there, and
    // since when (see rest_without_field).
    std::optional<NativeWindow> fieldless_front_;
    std::chrono::steady_clock::time_point fieldless_since_{};
    bool model_access_ok_ = false;
    std::optional<std::chrono::steady_clock::time_point> model_access_asked_;

    Mutex wake_mu_;
    StopCondVar wake_cv_;
    bool wake_pending_ GUARDED_BY(wake_mu_) = false;
};

}  // namespace tarnwick::gui::field_quib
