// The daemon this program runs: its supervision, its health reaching the
// pages and the tray, the remote flags, and its ready nudges shown as in-app
// messages.
#include "gui/app/context.h"
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stop_token>
#include "core/desktop/flags.h"
#include "core/settings/config.h"
#include "gui/app/paths.h"
#include "gui/handlers/first_flags.h"
#include "gui/handlers/flag_commands.h"
#include "gui/handlers/messages.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "gui/inline/fallback_chord.h"
#include "gui/onboarding/active_push.h"
#include "gui/onboarding/state.h"
#include "gui/proactive/proactive_delivery.h"
#include "gui/settings/source.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/analytics_flags.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/dictation_switch.h"

namespace tarnwick::gui {

// Only ask_first_flags finishes the first flags part: it alone makes the token.
template <>
class Finish<Part::first_flags> {
    friend decltype(ask_first_flags) ask_first_flags;
    static Ready<Part::first_flags> done() { return {}; }
};

Ready<Part::first_flags> ask_first_flags(SharedServices& sv) {
    handlers::FirstFlagAnswer::Deps d;
    d.store = sv.flag_store;
    d.fetch = analytics::remote_flags_fetcher([id = sv.distinct_id] { return id->get(); },
                                              analytics_settings_reader(sv.settings_source));
    d.spawn = [&sv](std::function<void()> task) { sv.workers.spawn("first remote flags", std::move(task)); };
    // An end-to-end test may give the wait a longer budget: what it checks is
    // that the start waits for the answer and runs the surface it names, and
    // a loaded test machine can take longer than the product's 800 ms to
    // start the fetch, have it answered and store it. The 800 ms themselves
    // are the choice's unit test's, on its own clock.
    if (config::is_e2e_mode())
        if (const char* v = std::getenv("TARNWICK_E2E_FIRST_FLAG_WAIT_MS"); v != nullptr && std::atoi(v) > 0)
            d.budget = std::chrono::milliseconds(std::atoi(v));
    sv.first_flags = std::make_unique<handlers::FirstFlagAnswer>(std::move(d));
    (void)sv.first_flags->arm(config::is_e2e_mode(), flags::e2e_flags_url().has_value());
    return Finish<Part::first_flags>::done();
}

// Only wire_daemon_supervision finishes the daemon part: it alone makes the token.
template <>
class Finish<Part::daemon> {
    friend decltype(wire_daemon_supervision) wire_daemon_supervision;
    static Ready<Part::daemon> done() { return {}; }
};

Ready<Part::daemon> wire_daemon_supervision(SharedServices& sv, DaemonLink& daemon, const OnboardingState& onboarding,
                             const ShellState& shell, After<Part::host>) {
    handlers::DaemonServicesOptions so;
    so.host = sv.host.get();
    so.messages = sv.messages;
    so.daemon_program = daemon_program();
    so.daemons = sv.daemons;
    so.analytics = analytics::capture_function(sv.analytics);
    so.fetch_remote_flags = analytics::remote_flags_fetcher([id = sv.distinct_id] { return id->get(); },
                                                            analytics_settings_reader(sv.settings_source));
    so.flags = sv.flag_store;
    // While onboarding (or a tutorial replay) runs, it asks for the
    // permissions itself.
    so.onboarding_active = [&onboarding] {
        return onboarding.store && onboarding::onboarding_active_value(onboarding.store->is_complete(),
                                                                    onboarding.store->tutorial_active);
    };
    so.set_tray_title = [&shell](const std::string& title) {
        run_on_main([&shell, title] {
            if (shell.tray) shell.tray->set_title(title);
        });
    };
    if (auto started = handlers::start_daemon_services(std::move(so))) {
        daemon.services = std::move(*started);
        daemon.supervisor = daemon.services.supervisor;
        daemon.health = daemon.services.health;
    } else {
        app_log().warn("sidecar: {}", started.error().to_string());
    }
    return Finish<Part::daemon>::done();
}

void start_health_loop(DaemonLink& daemon, After<Part::daemon, Part::host, Part::tray>) {
    if (daemon.health) daemon.services.start_health_loop();
}

// The user coming back to the program (the companion or the dashboard takes
// the focus) checks the daemon again at once while a problem is published.
void install_health_recheck(SharedServices& sv, const DaemonLink& daemon, After<Part::daemon, Part::windows>) {
    if (!daemon.health) return;
    for (const char* label : health::kFocusRecheckWindows) {
        const bool installed = sv.host->on_focus_gained(label, [&sv, weak = std::weak_ptr(daemon.health)] {
            health::recheck_on_focus(weak, [&sv](std::function<void()> task) {
                sv.workers.spawn("health recheck", std::move(task));
            });
        });
        if (!installed && std::string_view(label) == "companion")
            log::get("tarnwick_lib::health").warn("health: companion window missing, can't install focus recheck");
    }
}

void start_flag_refresh(SharedServices& sv, const DaemonLink& daemon, After<Part::daemon>) {
    if (!daemon.services.flags) return;
    sv.workers.spawn("remote flags", [deps = daemon.services.flag_deps(), host = sv.host.get()](std::stop_token st) {
        handlers::run_periodic_refresh(deps, host, st, sleep_unless_stopped);
    });
}

void start_nudge_delivery(SharedServices& sv, const NudgePeers& peers,
                          After<Part::host, Part::daemon, Part::onboarding>) {
    proactive_delivery::Deps d;
    d.connect = [daemons = sv.daemons] { return daemons->get(); };
    d.onboarding_complete = onboarding_complete(peers.onboarding);
    d.signed_in_at_launch = [at_launch = peers.account.signed_in_at_launch] { return at_launch; };
    d.can_show = [hub = sv.messages] { return hub->can_show(); };
    d.key_names = [peers] {
        return proactive_delivery::current_key_names(*peers.controls.keys, peers.rewriting.chord ? peers.rewriting.chord->current() : ShortcutChord{},
                                                     peers.dictation.on_off->trigger_key());
    };
    d.deliver = [hub = sv.messages](const proactive_delivery::RenderedNudge& n) {
        hub->post(n.text, n.kind, n.cta, n.tags);
    };
    proactive_delivery::start(sv.workers, std::move(d));
}

}  // namespace tarnwick::gui
