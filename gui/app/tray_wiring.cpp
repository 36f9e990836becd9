// The tray: its menu, built from the run's state, and what its items do.
#include <chrono>

#include <nlohmann/json.hpp>
#include <stop_token>
#include "gui/app/context.h"
#include "gui/account/model_gate.h"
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

Ready<Part::tray> wire_tray(AppContext& cx, const SharedServices& sv, ShellState& shell,
                            After<Part::host, Part::onboarding>) {
    auto icons = (sv.app_data / "icons").string();
    write_program_icons(icons);
    shell.tray = std::make_unique<Tray>(icons, build_menu_items(cx.tray_state()),
                                      [&cx](const std::string& id) { cx.on_tray_item(id); });
    tray_log().info("tray: icon created");
    return Ready<Part::tray>{};
}

TrayMenuState AppContext::tray_state() {
    TrayMenuState t;
    t.windows = tray_windows(s.shared.windows);
    t.onboarding_complete = s.onboarding.store->is_complete();
    const auto rec = s.onboarding.store->get();
    t.signin_beat = rec.signin;
    t.consent_beat = rec.consent;
    t.tutorial_active = s.onboarding.store->tutorial_active;
    t.cinematic_on_stage = s.onboarding.store->cinematic_on_stage;
    // Read in every menu: without the onboarding window a first run has the
    // menu of a finished onboarding.
    t.signed_in = signed_in();
    t.dock_hidden = s.shell.dock_hidden;
    t.share_in_flight = s.shell.share.in_flight();
    if (auto cfg = s.shared.settings_source->load()) t.share_available = !handlers::sharing_unavailable(*cfg);
    if (s.shared.host) {
        t.capture_paused = s.shared.host->capture_paused();
        if (const auto ends = s.shared.host->capture_pause_ends(); t.capture_paused && ends != 0)
            t.pause_ends = pause_end_text(
                ends, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                          .count());
    }
    return t;
}

// Rebuilds the tray menu for the current state; from any thread.
void AppContext::refresh_menu() {
    auto items = build_menu_items(tray_state());
    run_on_main([this, items = std::move(items)] {
        if (s.shell.tray) s.shell.tray->set_menu(items);
    });
}

// After a timed pause: read the daemon's state once it should be over.
void AppContext::recheck_capture_pause() {
    CommandContext ctx{"capture_is_paused", "tray", s.shared.host.get()};
    handlers::DaemonCommandDeps deps;
    deps.daemons = s.shared.daemons;
    if (auto r = handlers::fetch_capture_pause_state(deps, ctx); !r)
        tray_log().warn("tray: pause recheck status failed: {}", r.error().message());
}

void AppContext::toggle_dock() {
    bool now_hidden = !s.shell.dock_hidden.load();
    s.shell.dock_hidden = now_hidden;
    dock_choice::record(s.shared.app_data, now_hidden);
    // This desktop's counterpart of a dock icon is the dashboard's entry in
    // the taskbar: an open dashboard follows the choice at once.
    run_on_main([this, now_hidden] {
        const std::string label = settings_window_config().label;
        if (!s.shared.host->has_window(label)) return;
        if (auto* w = s.shared.host->windows(); w != nullptr)
            if (auto r = w->set_skip_taskbar(label, now_hidden); !r)
                tray_log().warn("tray: taskbar entry of the dashboard not changed: {}", r.error().message());
    });
    refresh_menu();
}

// Runs one of the pages' commands for the tray, off the main thread, so
// that the tray and the pages share one handler.
void AppContext::run_tray_command(const std::string& command, nlohmann::json args) {
    s.shared.workers.spawn("tray " + command, [this, command, args = std::move(args)] {
        const auto* handler = s.shared.commands.find(command);
        if (handler == nullptr) return;
        CommandContext ctx{command, "tray", s.shared.host.get()};
        if (auto r = (*handler)(args, ctx); !r) tray_log().warn("tray: {} failed: {}", command, r.error().message());
    });
}

// Shares the last inline rewrite through the pages' own command and tells
// the user how it went; the tray item is busy meanwhile.
void AppContext::finish_tray_share() {
    const bool started = s.shared.workers.spawn("tray share", [this] {
        const auto* handler = s.shared.commands.find("rewrite_feedback_share");
        CommandContext ctx{"rewrite_feedback_share", "tray", s.shared.host.get()};
        auto outcome = handler != nullptr ? (*handler)(nlohmann::json::object(), ctx)
                                          : Result<nlohmann::json>(fail("sharing is not part of this program"));
        const auto text = s.shell.share.finish(outcome);
        refresh_menu();
        s.shared.messages->post(text, std::string("rewrite_feedback"));
    });
    if (!started) (void)s.shell.share.finish(fail("the program is shutting down"));
}

void AppContext::on_tray_item(const std::string& id) {
    tray_log().info("tray: {} picked", id);
    const auto d = decide_tray_action(tray_state(), id, s.shared.gate->needs_sign_in());
    if (d.show_companion) {
        // The one page process draws the dashboard first when it was asked
        // for: the companion's page, when not loaded yet, follows its first
        // frame (both loading at once made the dashboard wait half a second).
        if (d.action == TrayAction::OpenDashboard)
            s.shared.host->show_window_after("companion", settings_window_config().label);
        else
            show_companion();
    }
    switch (d.action) {
        case TrayAction::None: break;
        case TrayAction::Quit: quit(d.quit_reason); break;
        case TrayAction::SignedOutState: apply_signed_out_state(); break;
        case TrayAction::OpenDashboard:
            request_open_settings(d.page.empty() ? std::nullopt : std::optional<std::string>(d.page));
            break;
        case TrayAction::OpenChat:
            if (s.shared.generation->load() == 2)
                s.companion.aquarium->open_chat({std::nullopt, false, std::nullopt, false, std::string("tray-open-aquarium")});
            else if (s.shared.host->has_window(companion_panel::kChatWindow))
                s.companion.panel->open_chat(std::nullopt, false, "tray-open-aquarium");
            break;
        case TrayAction::ToggleDock: toggle_dock(); break;
        case TrayAction::Pause: {
            nlohmann::json args = nlohmann::json::object();
            if (d.seconds > 0) args["durationS"] = d.seconds;
            run_tray_command("capture_pause", std::move(args));
            break;
        }
        case TrayAction::Resume: run_tray_command("capture_resume", nlohmann::json::object()); break;
        case TrayAction::Share:
            if (!s.shell.share.begin()) break;
            refresh_menu();
            finish_tray_share();
            break;
        case TrayAction::RefreshMenu: refresh_menu(); break;
        case TrayAction::SkipOnboarding:
            s.shared.workers.spawn("tray skip", [flow = s.onboarding.flow] { flow->skip_onboarding("tray"); });
            break;
        case TrayAction::RaiseOnboarding: raise_onboarding_window(); break;
    }
}

}  // namespace tarnwick::gui
