// The windows of a start: made hidden, the first one shown, the links the
// program was started with, a second start's hand-over, and the one gate
// every request to open the dashboard passes.
#include "gui/app/context.h"
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stop_token>
#include "core/account/auth.h"
#include "gui/account/model_gate.h"
#include "gui/account/signed_in.h"
#include "gui/aquarium/aquarium.h"
#include "gui/companion/panel.h"
#include "gui/host/webview_host.h"
#include "gui/host/x11_window.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/state.h"
#include "gui/shell/app_info.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/key_commands.h"
#include "gui/shell/shell_commands.h"
#include "gui/shell/single_instance.h"
#include "gui/transcription/dictation_switch.h"

namespace tarnwick::gui {

namespace {

// The dashboard's page starts loading, hidden, as soon as the program is up
// (its page process has been starting since the host was made), so that
// the tray's "Dashboard" finds it drawn or nearly so.
void preload_dashboard(SharedServices& sv, const ShellState& shell) {
    if (!sv.windows.dashboard) return;
    WindowConfig dashboard = *sv.windows.dashboard;
    dashboard.skip_taskbar = shell.dock_hidden.load();
    // Made now, it is shown later as it is: fitted to a small or scaled
    // screen now, as a dashboard made on request is.
    if (auto area = x11::primary_work_area()) dashboard = dashboard_for_work_area(dashboard, area->first, area->second);
    sv.host->preload_window(dashboard);
}

// The chat's page loads when the user first reaches for the panel, or for
// a message it is to show (its card, its inbox), or while dictation is on:
// a recording shows in it as in the quib's, and it takes words said into
// its box the moment it opens. The choice itself needs no page of the chat:
// the quib's page hands it over as it starts. A switch turned on in the
// dashboard stores the choice as its answer comes, which the main loop
// sends after this load began: the chat's page, which hands over the
// stored choice, reads it after that.
void load_chat_page_when_needed(SharedServices& sv, transcription::DictationSwitch& dictation) {
    const auto load = [&sv] {
        run_on_main([&sv] {
            if (sv.host) sv.host->load_hidden(companion_panel::kChatWindow);
        });
    };
    sv.messages->also_for(companion_panel::kChatWindow, load);
    dictation.when_on(load);
}

// A session file can be read now.
bool session_readable() { return auth::load_session().has_value(); }

}  // namespace

// Only create_windows finishes the windows part: it alone makes the token.
template <>
class Finish<Part::windows> {
    friend decltype(create_windows) create_windows;
    static Ready<Part::windows> done() { return {}; }
};

Ready<Part::windows> create_windows(SharedServices& sv, CompanionState& companion, const WindowsPeers& peers,
                                    After<Part::host, Part::onboarding, Part::companion, Part::page_commands>) {
    // The configured windows and the sign-in window exist from the start,
    // hidden; each page loads the first time its window is shown.
    // A launch of the drop has no chat panel: its window is made only when
    // the drop cannot start.
    const auto made_now = [&companion](const WindowConfig& w) {
        return !(companion.aquarium && w.label == companion_panel::kChatWindow);
    };
    for (const auto& w : sv.windows.at_start)
        if (made_now(w)) sv.host->create_window(w);
    // The one page process draws the window of a first start before the
    // pages preloaded hidden (the dashboard, the caret and quib windows).
    const bool first_start = !peers.onboarding.store->is_complete() && sv.host->has_window("onboarding");
    if (first_start) sv.host->hold_preloads_until_drawn("onboarding");
    preload_dashboard(sv, peers.shell);
    // Later starts load the dashboard's page first, alone with the windows
    // shown: the other hidden pages (the position picker's, the caret and
    // quib windows) follow its first frame, or its load while it stays
    // hidden. Loaded side by side they held up the tray's "Dashboard" by a
    // third of a second.
    if (!first_start && sv.windows.dashboard) sv.host->hold_preloads_until_drawn(sv.windows.dashboard->label);
    if (companion.aquarium) {
        sv.host->create_window(drop_window_config());
        const bool onboarded = peers.onboarding.store->is_complete();
        if (auto r = companion.aquarium->install(!onboarded, onboarded && !peers.account.sign_in_state->get()); r) {
            sv.generation->store(2);
            sv.host->on_scale_changed(aquarium::kDropWindow, [aq = companion.aquarium](int s) { aq->scale_changed(s); });
            install_glass(sv, peers.daemon, companion);
            app_log().info("aquarium: installed; the chat panel is retired for this run");
        } else {
            app_log().warn("aquarium: install failed, keeping the chat panel: {}", r.error().to_string());
            companion.aquarium->stop();
            for (const auto& w : sv.windows.at_start)
                if (!made_now(w)) sv.host->create_window(w);
        }
    }
    if (sv.generation->load() == 2) {
        // The drop is the companion in this launch; the panel stays parked,
        // its chosen position still known to the position picker.
        companion.panel->load_settings();
    } else if (sv.generation->store(1); sv.windows.has(companion_panel::kChatWindow)) {
        companion.panel->set_up();
        load_chat_page_when_needed(sv, *peers.dictation.on_off);
        sv.host->on_scale_changed(companion_panel::kChatWindow,
                                    [panel = companion.panel](int scale) { panel->scale_changed(scale); });
        // The panel's first peek and its pointer watcher, shortly after
        // start-up (the watcher waits for a finished onboarding).
        sv.workers.spawn("companion proximity start", [&companion](std::stop_token st) {
            if (sleep_unless_stopped(st, std::chrono::milliseconds(400)))
                run_on_main([panel = companion.panel] { panel->start_proximity_poll(); });
        });
    }
    return Finish<Part::windows>::done();
}

void serve_later_starts(const KeyActions& keys, const LinkActions& links, ShellState& shell,
                        After<Part::page_commands, Part::windows>) {
    if (shell.instance)
        shell.instance->serve([keys, links](std::vector<std::string> args, std::string) {
            on_handoff(keys, links, std::move(args));
        });
}

// A finished onboarding brings the companion forward; an unfinished one its
// window in its standard frame. A build without the onboarding page opens
// the dashboard, where the user sets the program up.
void show_first_window(const DashboardGate& dashboard, SharedServices& sv, const OnboardingState& onboarding,
                       const CompanionState& companion, After<Part::windows, Part::onboarding, Part::companion>) {
    if (onboarding.store->is_complete()) {
        // The quib shows now, its page once the dashboard's page, loading
        // since the windows were made, has drawn (or loaded hidden): the two
        // share the page process's one thread, and side by side they held up
        // the tray's "Dashboard" by a fifth of a second. The chat panel's
        // first peek draws its strip without its page.
        if (sv.windows.dashboard) sv.host->load_after("companion", sv.windows.dashboard->label);
        // Unless this start asks for it, nobody asked for the companion:
        // where its window would take the keyboard from the program the
        // user is in, it waits until the user asks for it.
        const bool asked = std::ranges::find(sv.argv, std::string("--show-companion")) != sv.argv.end();
        if (!asked && sv.host->has_window("companion") && WebviewHost::every_new_window_takes_keyboard()) {
            app_log().info("companion not shown at start: this desktop gives every new window the keyboard; "
                           "start Tarnwick again or run `tarnwick --show-companion` to open it");
            return;
        }
        show_companion(sv, companion);
    } else if (sv.host->has_window("onboarding")) {
        onboarding.flow->reset_window();
        sv.host->show_window("onboarding");
    } else {
        dashboard.request_open_settings(std::nullopt);
    }
}

void handle_start_links(const LinkActions& links, SharedServices& sv, const CompanionState& companion,
                        After<Part::windows, Part::page_commands>) {
    if (auto link = deep_link_from_args(sv.argv)) links.handle_deep_link(*link);
    for (std::size_t i = 1; i < sv.argv.size(); ++i) {
        if (sv.argv[i] == "--show-companion") {
            app_log().info("--show-companion flag present, scheduling forward bring");
            // The bridge started the program for the user: the panel peeks
            // out once the windows are up (the drop needs no bringing).
            sv.workers.spawn("companion forward bring", [&sv, &companion](std::stop_token st) {
                if (sleep_unless_stopped(st, std::chrono::milliseconds(400)) && sv.generation->load() == 1)
                    run_on_main([panel = companion.panel] {
                        if (panel) panel->start_proximity_poll();
                    });
            });
            break;
        }
    }
}

// Every request to open the dashboard, from the pages, the tray and the
// program itself, passes this gate.
void DashboardGate::request_open_settings(const std::optional<std::string>& page) const {
    switch (settings_open_gate(account.sign_in_state->get(), onboarding.store->is_complete(), session_readable())) {
        case SettingsGate::Open: shared.host->open_settings(page); break;
        case SettingsGate::SignedOutState: run_on_main([a = signed_out] { a.apply_signed_out_state(); }); break;
        case SettingsGate::ShowCompanion:
            run_on_main([&sv = shared, &companion = companion] { show_companion(sv, companion); });
            break;
    }
}

// A second start: its link (when it carries one) is acted on, and the
// program comes forward: the sign-in when a finished onboarding finds no
// session, the onboarding while it runs, else the companion and the
// dashboard, raised and focused (the menu launcher is how a user asks for
// a window; nothing already open is hidden). Its other arguments are not
// looked at.
void on_handoff(const KeyActions& keys, const LinkActions& links, std::vector<std::string> args) {
    if (auto command = key_command_from_args(args); command && *command) {
        keys.run_key_command(**command);
        return;
    }
    auto link = deep_link_from_args(args);
    run_on_main([links, link] {
        const DashboardGate& dashboard = links.dashboard;
        const SharedServices& sv = dashboard.shared;
        const OnboardingState& ob = dashboard.onboarding;
        app_log().info("second start handed over{}", link ? " a deep link" : "");
        if (link) {
            links.handle_deep_link(*link);
            if (dashboard_link_page(*link)) return;
        }
        if (ob.store->is_complete() && sv.gate->needs_sign_in()) {
            links.account.apply_signed_out_state();
        } else if (!ob.store->is_complete() && sv.host->has_window("onboarding")) {
            sv.host->show_window("onboarding", true);
        } else {
            show_companion(sv, dashboard.companion);
            dashboard.request_open_settings(std::nullopt);
        }
    });
}

}  // namespace tarnwick::gui
