#include "gui/shell/tray_menu.h"

namespace tarnwick::gui {

namespace {

TrayItem separator() { return {"", "", true}; }

bool onboarding_mode(const TrayMenuState& s) { return !s.onboarding_complete || s.tutorial_active; }

}  // namespace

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
    if (!s.signed_in) return {{"sign_in", "Sign in\u2026"}, separator(), {"quit", "Quit"}};
    return {
        {"open_aquarium", "Open Aquarium"},
        {"settings", "Dashboard"},
        separator(),
        {"pause_30", "Pause for 30 min"},
        {"pause_60", "Pause for 1 hour"},
        {"pause_inf", "Pause indefinitely"},
        {"resume", "Resume capture"},
        separator(),
        {"dock_toggle", s.dock_hidden ? "Show in Dock" : "Hide Dock Icon"},
        separator(),
        {"report_bug", "Report a bug\u2026"},
        {"share_last_rewrite", s.share_in_flight ? "Sharing rewrite\u2026" : "Share last inline rewrite",
         !s.share_in_flight},
        separator(),
        {"quit", "Quit"},
    };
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
        d.show_companion = true;
        d.action = then;
        d.page = std::move(page);
    };
    if (id == "quit") {
        d.action = TrayAction::Quit;
        d.quit_reason = "tray";
    } else if (id == "sign_in") {
        main_view(TrayAction::None);
    } else if (id == "settings") {
        main_view(TrayAction::OpenDashboard);
    } else if (id == "report_bug") {
        main_view(TrayAction::OpenDashboard, "bugreport");
    } else if (id == "open_aquarium") {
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
