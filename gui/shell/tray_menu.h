// The status-area icon's menu as a list of items, chosen from the user's
// situation, and what picking an item means. Pure: the host draws the
// items and carries out the chosen action.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "gui/shell/app_info.h"

namespace tarnwick::gui {

struct TrayItem {
    std::string id;     // "settings", "pause_30", ... ; empty for a separator
    std::string label;  // "Dashboard"
    bool enabled = true;
    bool operator==(const TrayItem&) const = default;
};

// Which of the windows the items lead to this program has. A window whose
// page the front-end does not have yet is never made, and no item offers it.
struct TrayWindows {
    bool onboarding = true;  // "onboarding": "Continue onboarding…", "Skip onboarding"
    bool companion = true;   // "companion": brought forward with the main views
    bool chat = true;        // "companion-chat": "Open Aquarium"
    bool dashboard = true;   // "settings": "Dashboard", "Report a bug…"
    bool sign_in = true;     // "login": "Sign in…"
    bool operator==(const TrayWindows&) const = default;
};

// The windows of this build's plan that the items lead to.
TrayWindows tray_windows(const WindowPlan& plan);

// What the menu depends on, read when it is built.
struct TrayMenuState {
    TrayWindows windows;
    bool onboarding_complete = false;
    bool tutorial_active = false;
    bool cinematic_on_stage = false;
    bool signin_beat = false;
    bool consent_beat = false;
    bool signed_in = false;
    bool dock_hidden = true;
    bool share_in_flight = false;
    // Sharing a rewrite can work (a signed-in session); without one the
    // item is not offered.
    bool share_available = true;
    // Capture is paused; `pause_ends` is when, as the menu says it ("14:30"),
    // empty for a pause until the user resumes.
    bool capture_paused = false;
    std::string pause_ends;
};

// When a timed pause ends, as the menu says it: the local clock time
// ("14:30"), with the weekday ("Fri 09:00") when that is not today.
// `end` and `now` are Unix seconds.
std::string pause_end_text(std::int64_t end, std::int64_t now);

// The onboarding menu while onboarding runs (or a tutorial replays) and its
// window exists, the sign-in menu when signed out, else the full menu; items
// whose window does not exist are left out.
std::vector<TrayItem> build_menu_items(const TrayMenuState& state);

// Whether "Skip onboarding" may be offered and acted on.
bool may_skip_onboarding(const TrayMenuState& state);

enum class TrayAction {
    None,
    Quit,                // the reason comes with the decision
    SignedOutState,      // no readable session: lead the user to sign in
    OpenDashboard,       // with `page` (empty: the last page)
    OpenChat,            // the companion chat, source "tray-open-aquarium"
    ToggleDock,
    Pause,               // `seconds` 0: indefinitely
    Resume,
    Share,               // share the last inline rewrite
    RefreshMenu,         // a stale onboarding item in the full menu
    RaiseOnboarding,
    SkipOnboarding,
};

struct TrayDecision {
    TrayAction action = TrayAction::None;
    std::string quit_reason;  // "tray" or "tray_onboarding"
    std::string page;         // "bugreport" for the bug report
    long long seconds = 0;
    bool show_companion = false;  // the main-view step ran and went on
    bool operator==(const TrayDecision&) const = default;
};

// The desktop's theme as last seen (true: dark), against which theme
// changes are compared: the tray menu is rebuilt only when the value really
// changed.
class ThemeFlag {
public:
    explicit ThemeFlag(bool dark = false) : dark_(dark) {}
    // Swaps in `dark`; true when it differs from the value it replaced.
    bool changed(bool dark) { return dark_.exchange(dark) != dark; }
    bool dark() const { return dark_.load(); }

private:
    std::atomic<bool> dark_;
};

// Whether a theme is dark: the desktop's dark preference, or a theme whose
// name says so ("Adwaita-dark", "Breeze-Dark").
bool theme_is_dark(std::string_view theme_name, bool prefers_dark);

// The tray's share of the last inline rewrite: one at a time (the menu
// shows the item busy meanwhile), and a message for the user however it
// ended.
class TrayShare {
public:
    // True when a share may start now; false while one runs.
    bool begin() { return !in_flight_.exchange(true); }
    bool in_flight() const { return in_flight_.load(); }
    // The share ended with the daemon's reply or an error: the item is
    // offered again, and this is the text to show.
    std::string finish(const Result<nlohmann::json>& outcome);

private:
    std::atomic<bool> in_flight_{false};
};

// What a picked item does. `needs_sign_in` is whether no sign-in session
// can be read now.
TrayDecision decide_tray_action(const TrayMenuState& state, std::string_view id, bool needs_sign_in);

}  // namespace tarnwick::gui
