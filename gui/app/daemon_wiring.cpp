// The daemon this program runs: its supervision, its health reaching the
// pages and the tray, the remote flags, and its ready nudges shown as in-app
// messages.
#include "gui/app/context.h"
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

void ask_first_flags(AppContext& cx) {
    handlers::FirstFlagAnswer::Deps d;
    d.store = cx.s.shared.flag_store;
    d.fetch = analytics::remote_flags_fetcher([id = cx.s.shared.distinct_id] { return id->get(); },
                                              analytics_settings_reader(cx.s.shared.settings_source));
    d.spawn = [&cx](std::function<void()> task) { cx.s.shared.workers.spawn("first remote flags", std::move(task)); };
    cx.s.shared.first_flags = std::make_unique<handlers::FirstFlagAnswer>(std::move(d));
    (void)cx.s.shared.first_flags->arm(config::is_e2e_mode(), flags::e2e_flags_url().has_value());
}

void wire_daemon_supervision(AppContext& cx) {
    handlers::DaemonServicesOptions so;
    so.host = cx.s.shared.host.get();
    so.messages = cx.s.shared.messages;
    so.daemon_program = daemon_program();
    so.daemons = cx.s.shared.daemons;
    so.analytics = analytics::capture_function(cx.s.shared.analytics);
    so.fetch_remote_flags = analytics::remote_flags_fetcher([id = cx.s.shared.distinct_id] { return id->get(); },
                                                            analytics_settings_reader(cx.s.shared.settings_source));
    so.flags = cx.s.shared.flag_store;
    // While onboarding (or a tutorial replay) runs, it asks for the
    // permissions itself.
    so.onboarding_active = [&cx] {
        return cx.s.onboarding.store && onboarding::onboarding_active_value(cx.s.onboarding.store->is_complete(),
                                                                    cx.s.onboarding.store->tutorial_active);
    };
    so.set_tray_title = [&cx](const std::string& title) {
        run_on_main([&cx, title] {
            if (cx.s.shell.tray) cx.s.shell.tray->set_title(title);
        });
    };
    if (auto started = handlers::start_daemon_services(std::move(so))) {
        cx.s.daemon.services = std::move(*started);
        cx.s.daemon.supervisor = cx.s.daemon.services.supervisor;
        cx.s.daemon.health = cx.s.daemon.services.health;
    } else {
        app_log().warn("sidecar: {}", started.error().to_string());
    }
}

void start_health_loop(AppContext& cx) {
    if (cx.s.daemon.health) cx.s.daemon.services.start_health_loop();
}

// The user coming back to the program (the companion or the dashboard takes
// the focus) checks the daemon again at once while a problem is published.
void install_health_recheck(AppContext& cx) {
    if (!cx.s.daemon.health) return;
    for (const char* label : health::kFocusRecheckWindows) {
        const bool installed = cx.s.shared.host->on_focus_gained(label, [&cx, weak = std::weak_ptr(cx.s.daemon.health)] {
            health::recheck_on_focus(weak, [&cx](std::function<void()> task) {
                cx.s.shared.workers.spawn("health recheck", std::move(task));
            });
        });
        if (!installed && std::string_view(label) == "companion")
            log::get("tarnwick_lib::health").warn("health: companion window missing, can't install focus recheck");
    }
}

void start_flag_refresh(AppContext& cx) {
    if (!cx.s.daemon.services.flags) return;
    cx.s.shared.workers.spawn("remote flags", [deps = cx.s.daemon.services.flag_deps(), host = cx.s.shared.host.get()](std::stop_token st) {
        handlers::run_periodic_refresh(deps, host, st, sleep_unless_stopped);
    });
}

void start_nudge_delivery(AppContext& cx) {
    proactive_delivery::Deps d;
    d.connect = [daemons = cx.s.shared.daemons] { return daemons->get(); };
    d.onboarding_complete = cx.onboarding_complete();
    d.signed_in_at_launch = [at_launch = cx.s.account.signed_in_at_launch] { return at_launch; };
    d.can_show = [hub = cx.s.shared.messages] { return hub->can_show(); };
    d.key_names = [&cx] {
        return proactive_delivery::current_key_names(*cx.s.controls.keys, cx.s.rewriting.chord ? cx.s.rewriting.chord->current() : ShortcutChord{},
                                                     cx.s.dictation.on_off->trigger_key());
    };
    d.deliver = [hub = cx.s.shared.messages](const proactive_delivery::RenderedNudge& n) {
        hub->post(n.text, n.kind, n.cta, n.tags);
    };
    proactive_delivery::start(cx.s.shared.workers, std::move(d));
}

}  // namespace tarnwick::gui
