// The tray: its menu, built from the run's state, and what its items do.
#include <chrono>

#include <nlohmann/json.hpp>
#include <stop_token>
#include "gui/app/context.h"
#include "gui/account/model_gate.h"
#include "gui/account/signed_in.h"
#include "gui/aquarium/aquarium.h"
#include "gui/client/factory.h"
#include "gui/companion/panel.h"
#include "gui/handlers/daemon_commands.h"
#include "gui/handlers/messages.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/state.h"
#include "gui/settings/source.h"
#include "gui/shell/app_info.h"
#include "gui/shell/dock_choice.h"

namespace tarnwick::gui {

namespace {

// What the tray reads and acts on, which its actions hold: its own part of
// the shell, the shared services, the onboarding record its menu shows, and
// the companion its items open (made after the tray, and read only when an
// item is picked).
using TrayParts = TrayActions;

TrayMenuState tray_state(const TrayParts& p) {
    TrayMenuState t;
    t.windows = tray_windows(p.shared.windows);
    t.onboarding_complete = p.onboarding.store->is_complete();
    const auto rec = p.onboarding.store->get();
    t.signin_beat = rec.signin;
    t.consent_beat = rec.consent;
    t.tutorial_active = p.onboarding.store->tutorial_active;
    t.cinematic_on_stage = p.onboarding.store->cinematic_on_stage;
    // Read in every menu: without the onboarding window a first run has the
    // menu of a finished onboarding.
    t.signed_in = p.account.sign_in_state->get();
    t.dock_hidden = p.shell.dock_hidden;
    t.share_in_flight = p.shell.share.in_flight();
    if (auto cfg = p.shared.settings_source->load()) t.share_available = !handlers::sharing_unavailable(*cfg);
    if (p.shared.host) {
        t.capture_paused = p.shared.host->capture_paused();
        if (const auto ends = p.shared.host->capture_pause_ends(); t.capture_paused && ends != 0)
            t.pause_ends = pause_end_text(
                ends, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                          .count());
    }
    return t;
}

// Rebuilds the tray menu for the current state; from any thread.
void refresh_tray_menu(const TrayParts& p) {
    auto items = build_menu_items(tray_state(p));
    run_on_main([&shell = p.shell, items = std::move(items)] {
        if (shell.tray) shell.tray->set_menu(items);
    });
}

void toggle_dock(const TrayParts& p) {
    bool now_hidden = !p.shell.dock_hidden.load();
    p.shell.dock_hidden = now_hidden;
    dock_choice::record(p.shared.app_data, now_hidden);
    // This desktop's counterpart of a dock icon is the dashboard's entry in
    // the taskbar: an open dashboard follows the choice at once.
    run_on_main([&sv = p.shared, now_hidden] {
        const std::string label = settings_window_config().label;
        if (!sv.host->has_window(label)) return;
        if (auto* w = sv.host->windows(); w != nullptr)
            if (auto r = w->set_skip_taskbar(label, now_hidden); !r)
                tray_log().warn("tray: taskbar entry of the dashboard not changed: {}", r.error().message());
    });
    refresh_tray_menu(p);
}

// Runs one of the pages' commands for the tray, off the main thread, so
// that the tray and the pages share one handler.
void run_tray_command(SharedServices& sv, const std::string& command, nlohmann::json args) {
    sv.workers.spawn("tray " + command, [&sv, command, args = std::move(args)] {
        const auto* handler = sv.commands.find(command);
        if (handler == nullptr) return;
        CommandContext ctx{command, "tray", sv.host.get()};
        if (auto r = (*handler)(args, ctx); !r) tray_log().warn("tray: {} failed: {}", command, r.error().message());
    });
}

// Shares the last inline rewrite through the pages' own command and tells
// the user how it went; the tray item is busy meanwhile.
void finish_tray_share(const TrayParts& p) {
    const bool started = p.shared.workers.spawn("tray share", [p] {
        const auto* handler = p.shared.commands.find("rewrite_feedback_share");
        CommandContext ctx{"rewrite_feedback_share", "tray", p.shared.host.get()};
        auto outcome = handler != nullptr ? (*handler)(nlohmann::json::object(), ctx)
                                          : Result<nlohmann::json>(fail("sharing is not part of this program"));
        const auto text = p.shell.share.finish(outcome);
        refresh_tray_menu(p);
        p.shared.messages->post(text, std::string("rewrite_feedback"));
    });
    if (!started) (void)p.shell.share.finish(fail("the program is shutting down"));
}

// The companion's chat opened from the tray: the drop's in an aquarium
// launch, else the panel's when it is there.
void open_tray_chat(const TrayParts& p) {
    if (p.shared.generation->load() == 2)
        p.companion.aquarium->open_chat({std::nullopt, false, std::nullopt, false, std::string("tray-open-aquarium")});
    else if (p.shared.host->has_window(companion_panel::kChatWindow))
        p.companion.panel->open_chat(std::nullopt, false, "tray-open-aquarium");
}

// What the tray's items call of the other features.
struct TrayItemActions {
    ExitAction exit;
    AccountActions account;
    DashboardGate dashboard;
};

void on_tray_item(const TrayItemActions& a, const TrayParts& p, const std::string& id) {
    tray_log().info("tray: {} picked", id);
    const auto d = decide_tray_action(tray_state(p), id, p.shared.gate->needs_sign_in());
    if (d.show_companion) {
        // The one page process draws the dashboard first when it was asked
        // for: the companion's page, when not loaded yet, follows its first
        // frame (both loading at once made the dashboard wait half a second).
        if (d.action == TrayAction::OpenDashboard)
            p.shared.host->show_window_after("companion", settings_window_config().label);
        else
            show_companion(p.shared, p.companion);
    }
    switch (d.action) {
        case TrayAction::None: break;
        case TrayAction::Quit: a.exit.quit(d.quit_reason); break;
        case TrayAction::SignedOutState: a.account.apply_signed_out_state(); break;
        case TrayAction::OpenDashboard:
            a.dashboard.request_open_settings(d.page.empty() ? std::nullopt : std::optional<std::string>(d.page));
            break;
        case TrayAction::OpenChat: open_tray_chat(p); break;
        case TrayAction::ToggleDock: toggle_dock(p); break;
        case TrayAction::Pause: {
            nlohmann::json args = nlohmann::json::object();
            if (d.seconds > 0) args["durationS"] = d.seconds;
            run_tray_command(p.shared, "capture_pause", std::move(args));
            break;
        }
        case TrayAction::Resume: run_tray_command(p.shared, "capture_resume", nlohmann::json::object()); break;
        case TrayAction::Share:
            if (!p.shell.share.begin()) break;
            refresh_tray_menu(p);
            finish_tray_share(p);
            break;
        case TrayAction::RefreshMenu: refresh_tray_menu(p); break;
        case TrayAction::SkipOnboarding:
            p.shared.workers.spawn("tray skip", [flow = p.onboarding.flow] { flow->skip_onboarding("tray"); });
            break;
        case TrayAction::RaiseOnboarding: raise_onboarding_window(p.shared, p.onboarding); break;
    }
}

}  // namespace

// Only wire_tray finishes the tray part: it alone makes the token.
template <>
class Finish<Part::tray> {
    friend decltype(wire_tray) wire_tray;
    static Ready<Part::tray> done() { return {}; }
};

Ready<Part::tray> wire_tray(const TrayActions& tray, const ExitAction& exit, const DashboardGate& dashboard,
                            After<Part::host, Part::onboarding>) {
    const TrayParts& parts = tray;
    const TrayItemActions items{exit, dashboard.signed_out, dashboard};
    auto icons = (parts.shared.app_data / "icons").string();
    write_program_icons(icons);
    parts.shell.tray = std::make_unique<Tray>(icons, build_menu_items(tray_state(parts)),
                                              [items, parts](const std::string& id) { on_tray_item(items, parts, id); });
    tray_log().info("tray: icon created");
    return Finish<Part::tray>::done();
}

// The shared actions of the tray the other features call.
void TrayActions::refresh_menu() const { refresh_tray_menu(*this); }

void TrayActions::toggle_dock() const { gui::toggle_dock(*this); }

// After a timed pause: read the daemon's state once it should be over.
void recheck_capture_pause(const SharedServices& sv) {
    CommandContext ctx{"capture_is_paused", "tray", sv.host.get()};
    handlers::DaemonCommandDeps deps;
    deps.daemons = sv.daemons;
    if (auto r = handlers::fetch_capture_pause_state(deps, ctx); !r)
        tray_log().warn("tray: pause recheck status failed: {}", r.error().message());
}

}  // namespace tarnwick::gui
