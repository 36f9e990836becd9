#include "gui/shell/tray_menu.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace tarnwick::gui {

namespace {

TrayItem separator() { return {"", "", true}; }

// Without its window there is no onboarding to continue: the menu is then
// the one of a user who finished it.
bool onboarding_mode(const TrayMenuState& s) {
    return s.windows.onboarding && (!s.onboarding_complete || s.tutorial_active);
}

// No separator first, last or twice in a row.
std::vector<TrayItem> tidy(std::vector<TrayItem> items) {
    std::vector<TrayItem> out;
    for (auto& i : items) {
        if (i.id.empty() && (out.empty() || out.back().id.empty())) continue;
        out.push_back(std::move(i));
    }
    while (!out.empty() && out.back().id.empty()) out.pop_back();
    return out;
}

}  // namespace

TrayWindows tray_windows(const WindowPlan& plan) {
    return {plan.has("onboarding"), plan.has("companion"), plan.has("companion-chat"),
            plan.has(settings_window_config().label), plan.has(login_window_config().label)};
}

bool may_skip_onboarding(const TrayMenuState& s) {
    return s.signin_beat && s.consent_beat && (s.tutorial_active || s.cinematic_on_stage);
}

std::vector<TrayItem> build_menu_items(const TrayMenuState& s) {
    if (onboarding_mode(s)) {
        std::vector<TrayItem> items{{"continue_onboarding", "Continue onboarding\u2026"}};
        if (may_skip_onboarding(s)) items.push_back({"skip_onboarding", "Skip onboarding"});
        items.push_back(separator());
        items.push_back({"quit", "Quit"});
        return items;
    }
    if (!s.signed_in) {
        std::vector<TrayItem> items;
        if (s.windows.sign_in) items.push_back({"sign_in", "Sign in\u2026"});
        items.push_back(separator());
        items.push_back({"quit", "Quit"});
        return tidy(std::move(items));
    }
    std::vector<TrayItem> items;
    if (s.windows.chat) items.push_back({"open_aquarium", "Open Aquarium"});
    if (s.windows.dashboard) items.push_back({"settings", "Dashboard"});
    items.push_back(separator());
    // The menu says that capture is paused, and until when, above the items
    // that change it.
    if (s.capture_paused)
        items.push_back({"pause_state",
                         s.pause_ends.empty() ? "Capture paused until you resume"
                                              : "Capture paused until " + s.pause_ends,
                         false});
    // Only what can be done now is offered: the pauses while capture runs,
    // the resume while it is paused.
    if (s.capture_paused) {
        items.push_back({"resume", "Resume capture"});
    } else {
        items.push_back({"pause_30", "Pause for 30 min"});
        items.push_back({"pause_60", "Pause for 1 hour"});
        items.push_back({"pause_inf", "Pause indefinitely"});
    }
    items.push_back(separator());
    // This desktop's counterpart of a dock icon is the dashboard's button in
    // the panel's window list.
    items.push_back({"dock_toggle", s.dock_hidden ? "Show in Window List" : "Hide from Window List"});
    items.push_back(separator());
    if (s.windows.dashboard) items.push_back({"report_bug", "Report a bug\u2026"});
    if (s.share_available)
        items.push_back({"share_last_rewrite", s.share_in_flight ? "Sharing rewrite\u2026" : "Share last inline rewrite",
                         !s.share_in_flight});
    items.push_back(separator());
    items.push_back({"quit", "Quit"});
    return tidy(std::move(items));
}

std::string pause_end_text(std::int64_t end, std::int64_t now) {
    const std::time_t e = static_cast<std::time_t>(end), n = static_cast<std::time_t>(now);
    std::tm et{}, nt{};
    if (localtime_r(&e, &et) == nullptr || localtime_r(&n, &nt) == nullptr) return {};
    const bool today = et.tm_year == nt.tm_year && et.tm_yday == nt.tm_yday;
    char buf[32];
    if (std::strftime(buf, sizeof buf, today ? "%H:%M" : "%a %H:%M", &et) == 0) return {};
    return buf;
}

std::string TrayShare::finish(const Result<nlohmann::json>& outcome) {
    std::string text;
    if (!outcome) {
        text = "Couldn\u2019t share your rewrite: " + outcome.error().message();
    } else if (outcome->is_object() && outcome->contains("status") && (*outcome)["status"] == "sent") {
        text = "Rewrite shared. Thank you!";
    } else {
        text = "Rewrite saved for sharing. We\u2019ll retry the upload automatically.";
    }
    in_flight_ = false;
    return text;
}

bool theme_is_dark(std::string_view name, bool prefers_dark) {
    if (prefers_dark) return true;
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower.find("dark") != std::string::npos;
}

TrayDecision decide_tray_action(const TrayMenuState& s, std::string_view id, bool needs_sign_in) {
    TrayDecision d;
    if (onboarding_mode(s)) {
        if (id == "quit") {
            d.action = TrayAction::Quit;
            d.quit_reason = "tray_onboarding";
        } else if (id == "skip_onboarding" && may_skip_onboarding(s)) {
            d.action = TrayAction::SkipOnboarding;
        } else {
            d.action = TrayAction::RaiseOnboarding;
        }
        return d;
    }
    // The items that lead to a main view first make sure the user is
    // signed in; without a readable session they lead to sign-in instead.
    auto main_view = [&](TrayAction then, std::string page = {}) {
        if (needs_sign_in) {
            d.action = TrayAction::SignedOutState;
            return;
        }
        d.show_companion = s.windows.companion;
        d.action = then;
        d.page = std::move(page);
    };
    if (id == "quit") {
        d.action = TrayAction::Quit;
        d.quit_reason = "tray";
    } else if (id == "sign_in") {
        main_view(TrayAction::None);
    } else if (id == "settings" && s.windows.dashboard) {
        main_view(TrayAction::OpenDashboard);
    } else if (id == "report_bug" && s.windows.dashboard) {
        main_view(TrayAction::OpenDashboard, "bugreport");
    } else if (id == "open_aquarium" && s.windows.chat) {
        main_view(TrayAction::OpenChat);
    } else if (id == "dock_toggle") {
        d.action = TrayAction::ToggleDock;
    } else if (id == "pause_30" || id == "pause_60" || id == "pause_inf") {
        d.action = TrayAction::Pause;
        d.seconds = id == "pause_30" ? 1800 : id == "pause_60" ? 3600 : 0;
    } else if (id == "resume") {
        d.action = TrayAction::Resume;
    } else if (id == "share_last_rewrite") {
        d.action = TrayAction::Share;
    } else if (id == "skip_onboarding" || id == "continue_onboarding") {
        d.action = TrayAction::RefreshMenu;
    }
    return d;
}

}  // namespace tarnwick::gui
