// The shell: the windows' host, the daemon's supervision, the sounds, the
// run's records, the settings and theme watches, the windows of a start
// and a second start, and the program's own events and exit.
#include <algorithm>
#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include "gui/app/context.h"
#include "core/account/analytics_id.h"
#include "core/account/auth.h"
#include "core/desktop/flags.h"
#include "core/settings/config.h"
#include "core/settings/tutorial_videos.h"
#include "gui/account/model_gate.h"
#include "gui/app/paths.h"
#include "gui/aquarium/aquarium.h"
#include "gui/assets/asset_table.h"
#include "gui/client/factory.h"
#include "gui/companion/panel.h"
#include "gui/e2e/handlers.h"
#include "gui/handlers/first_flags.h"
#include "gui/handlers/flag_commands.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/pause_recheck.h"
#include "gui/handlers/rich_copy.h"
#include "gui/handlers/shortcut_recording.h"
#include "gui/host/gst_audio.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "gui/inline/fallback_chord.h"
#include "gui/inline/key_gestures.h"
#include "gui/onboarding/active_push.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/state.h"
#include "gui/proactive/proactive_delivery.h"
#include "gui/settings/derived.h"
#include "gui/settings/source.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/desktop_keys.h"
#include "gui/shell/portal_shortcuts.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/analytics_flags.h"
#include "gui/transcription/dictation.h"
#include "gui/shell/analytics_settings.h"
#include "gui/host/x11_window.h"
#include "gui/shell/app_info.h"
#include "gui/shell/autostart.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/dock_choice.h"
#include "gui/shell/link_handler.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shell_commands.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/single_instance.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/dictation_switch.h"
#include "platform/linux/backend.h"
#include "platform/linux/gnome_windows.h"

namespace tarnwick::gui {

namespace {

// The desktop's theme as GTK's settings give it.
bool desktop_theme_is_dark(GObject* settings) {
    gchar* name = nullptr;
    gboolean prefers_dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
    const bool dark = theme_is_dark(name != nullptr ? name : "", prefers_dark != FALSE);
    g_free(name);
    return dark;
}

// A session file can be read now.
bool session_readable() { return auth::load_session().has_value(); }

// The folder of the analytics files: the identity file's.
fs::path analytics_folder(const settings::SettingsSource& settings) {
    return ::tarnwick::analytics::id_file(settings.or_defaults()).parent_path();
}

}  // namespace

std::function<std::optional<analytics::AnalyticsSettings>()> analytics_settings_reader(
    std::shared_ptr<const settings::SettingsSource> settings) {
    return settings::derived_reader<std::optional<analytics::AnalyticsSettings>>(std::move(settings),
                                                                                 analytics::read_analytics_settings);
}

// The program's analytics: its service as the settings name it (read again
// only after a change of the files), the installation's id and this
// launch's companion generation on every event.
std::shared_ptr<analytics::Analytics> make_analytics(std::shared_ptr<DistinctId> id,
                                                     std::shared_ptr<LaunchGeneration> generation,
                                                     std::shared_ptr<const settings::SettingsSource> settings) {
    analytics::CaptureOptions o;
    o.settings = analytics_settings_reader(settings);
    o.data_dir = [settings] { return analytics_folder(*settings); };
    o.distinct_id = [id] { return id->get(); };
    o.launch_properties = [generation] { return launch_properties(generation->load()); };
    o.app_version = kVersion;
    o.e2e_mode = config::is_e2e_mode();
    return std::make_shared<analytics::Analytics>(std::move(o));
}

std::function<bool()> AppContext::onboarding_complete() {
    return [this] { return s.onboarding.store && s.onboarding.store->is_complete(); };
}

std::function<void(const std::string&, const nlohmann::json&)> AppContext::capture() {
    return [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
}

namespace {

// On a Wayland session the desktop's portal may give the program its
// shortcuts; they are asked for only after the user's yes (on the Inline
// rewrite page, kept for later starts, when the desktop knows them).
void wire_portal_shortcuts(AppContext& cx) {
    if (!wayland_keys_notice_here()) return;
    // A connection of its own: the portal takes the program's app id only
    // before any other portal call of a connection, and GTK's own calls (its
    // settings) go over the shared one.
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &e)
                : nullptr;
    g_free(address);
    if (!bus) {
        app_log().warn("desktop shortcuts: no session bus: {}", e ? e->message : "unknown error");
        g_clear_error(&e);
        return;
    }
    cx.s.controls.portal_shortcuts = std::make_shared<PortalShortcuts>(bus, [&cx](const std::string& id, bool down) {
        if (auto c = portal_key_command(id, down)) cx.run_key_command(*c);
    });
    g_object_unref(bus);
    // The desktop ended the session: its keys are gone. Said to the user;
    // the Inline rewrite page offers to ask again, and the next start does.
    cx.s.controls.portal_shortcuts->on_closed([&cx] {
        app_log().warn("desktop shortcuts: the desktop ended the shortcuts' session; their keys do nothing now");
        if (cx.s.shared.messages)
            cx.s.shared.messages->post("The desktop took Tarnwick's shortcuts back, so their keys do nothing now. Ask for them "
                                "again on the Inline rewrite page.",
                                std::string("inline"));
    });
    std::error_code ec;
    if (!fs::exists(portal_yes_file(config::data_dir()), ec)) return;
    cx.s.shared.workers.spawn("desktop shortcuts", [portal = cx.s.controls.portal_shortcuts] {
        auto r = portal->bind();
        if (r)
            app_log().info("desktop shortcuts bound again through the portal ({})", r->size());
        else
            app_log().warn("desktop shortcuts not bound again: {}", r.error().to_string());
    });
}

// Whether the session's portal offers a program a remote-desktop keyboard.
bool desktop_typing_offered() {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
        g_clear_error(&e);
        return false;
    }
    GVariant* v = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    g_object_unref(bus);
    g_clear_error(&e);
    if (!v) return false;
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    const bool keyboard = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && (g_variant_get_uint32(inner) & 1u);
    g_variant_unref(inner);
    g_variant_unref(v);
    return keyboard;
}

}  // namespace

void register_shell_commands_step(AppContext& cx) {
    ShellCommandDeps sd;
    sd.settings = cx.s.shared.settings_source->reader();
    sd.take_pending_page = [&cx] { return cx.s.shared.host->take_pending_page(); };
    sd.dock_hidden = [&cx] { return cx.s.shell.dock_hidden.load(); };
    sd.toggle_dock = [&cx] { cx.toggle_dock(); };
    sd.open_folder = open_folder;
    sd.request_open_settings = [&cx](const std::optional<std::string>& page) { cx.request_open_settings(page); };
    sd.program_path = program_path;
    sd.data_dir = [] { return config::data_dir(); };
    sd.tutorial_sources = settings::derived_reader<tutorial_videos::TutorialSources>(cx.s.shared.settings_source,
                                                                                     tutorial_videos::read_sources);
    sd.help_links = settings::derived_reader<help_links::HelpLinks>(cx.s.shared.settings_source, help_links::read_help_links);
    // Closing the dashboard during onboarding must not leave the user
    // without a window.
    sd.settings_window_exists = [&cx] {
        auto* w = cx.s.shared.host->windows();
        return w == nullptr || w->exists("settings");
    };
    sd.dashboard_hidden = [&cx] {
        run_on_main([&cx] {
            if (cx.s.onboarding.store && !cx.s.onboarding.store->is_complete() && cx.s.onboarding.flow)
                cx.s.onboarding.flow->raise_onboarding();
        });
    };
    // The sound thread keeps its own copies of the two sound switches.
    sd.switch_changed = [sounds = cx.s.shared.sounds](const std::string& name, bool enabled) {
        if (name == "caret_sounds_enabled")
            sounds->send({sfx::SfxCommand::Kind::SetCaretSounds, enabled, 1.0f, sfx::Sound::FinishedChime});
        else if (name == "notification_sound_enabled")
            sounds->send({sfx::SfxCommand::Kind::SetNotificationSound, enabled, 1.0f, sfx::Sound::FinishedChime});
    };
    sd.idle_ms = [&cx]() -> std::optional<std::uint32_t> {
        auto s = cx.desktop_services();
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return platform::ticks_since(*last, s->input->tick_count());
    };
    wire_portal_shortcuts(cx);
    sd.portal = cx.s.controls.portal_shortcuts;
    sd.desktop_typing_available = [] { return desktop_typing_offered(); };
    // The extension goes where GNOME Shell reads the user's own: the user's
    // data folder.
    const auto extension_state = [](const platform::linux_backend::GnomeExtensionState& st) {
        return ShellCommandDeps::GnomeExtension{st.installed && st.enabled, st.running, st.user_extensions_off};
    };
    sd.gnome_extension = [extension_state] {
        return extension_state(platform::linux_backend::gnome_extension_state(g_get_user_data_dir()));
    };
    sd.add_gnome_extension = [extension_state]() -> Result<ShellCommandDeps::GnomeExtension> {
        const auto major = platform::linux_backend::running_gnome_shell_major();
        if (!major) return fail("GNOME Shell does not answer on the session bus");
        auto st = platform::linux_backend::install_gnome_extension(g_get_user_data_dir(), *major);
        if (!st) return std::unexpected(st.error());
        return extension_state(*st);
    };
    register_shell_commands(cx.s.shared.commands, std::move(sd));
}

void wire_host(AppContext& cx) {
    HostHooks hooks;
    hooks.quit = [&cx](const std::string& reason) { cx.quit(reason); };
    hooks.capture_paused = [&cx](bool paused, std::int64_t) {
        if (cx.s.shell.tray) cx.s.shell.tray->set_capture_paused(paused);
        // The menu says whether capture is paused and until when.
        cx.refresh_menu();
    };
    hooks.pause_recheck = [recheck = std::make_shared<handlers::PauseRecheck>(cx.s.shared.workers, [&cx] {
                               cx.recheck_capture_pause();
                           })](long long seconds) { recheck->schedule(std::chrono::seconds(seconds)); };
    hooks.dashboard_in_taskbar = [&cx] { return !cx.s.shell.dock_hidden.load(); };
    // A page that starts listening to in-app messages gets those that waited.
    hooks.listening = [&cx](const std::string& event) { cx.s.shared.messages->listening(event); };
    if (config::is_e2e_mode())
        hooks.emitted = [events = cx.s.tests.guide_events](const std::string& event, const nlohmann::json& payload) {
            if (event == "tarnwick:onboarding-guide-choice" || event == "tarnwick:onboarding-guide-click")
                events->record(event, payload);
        };
    hooks.start_daemon = [&cx]() -> Result<void> {
        if (!cx.s.daemon.supervisor) return fail("the daemon is not supervised in this run");
        cx.s.daemon.supervisor->request_restart();
        return {};
    };
    hooks.stop_daemon = [&cx]() -> Result<void> {
        if (!cx.s.daemon.supervisor) return fail("the daemon is not supervised in this run");
        cx.s.daemon.supervisor->stop_daemon();
        return {};
    };
    // The pages play media only from the program and the configured video hosts.
    cx.s.shell.assets = std::make_unique<AssetTable>(embedded_assets().with_media_sources(
        tutorial_videos::media_origins(settings::derived_reader<tutorial_videos::TutorialSources>(
            cx.s.shared.settings_source, tutorial_videos::read_sources)())));
    cx.s.shared.host = std::make_unique<WebviewHost>(*cx.s.shell.assets, cx.s.shared.commands, Grants::standard(), std::move(hooks));
    cx.s.shared.messages = std::make_shared<messages::MessageHub>(cx.s.shared.host.get());
    if (embedded_assets().empty()) app_log().warn("this build carries no front-end; windows have no pages");
    // Only windows whose page the front-end has are made (the others would
    // show the error page), and the tray offers only those.
    const std::string routes_json = embedded_assets().get("/_app/routes.json").value_or("");
    auto routes = parse_frontend_routes(routes_json);
    if (!routes) app_log().warn("front-end route list: {}; no window is made", routes.error().to_string());
    // Pages send only the events the front-end's table lets them send.
    if (auto senders = EventSenders::parse(routes_json)) cx.s.shared.host->set_event_senders(std::move(*senders));
    else app_log().warn("front-end event senders: {}; no page may send an event", senders.error().to_string());
    cx.s.shared.windows = plan_windows(routes ? *routes : FrontendRoutes{});
    cx.s.rewriting.caret_page = routes && routes->has_page("/caret");
    cx.s.quib.page = routes && routes->has_page("/caret-quib");
    cx.s.edit.page = routes && routes->has_page("/caret-edit");
    cx.s.companion.aquarium_page = routes && routes->has_page("/aquarium") && routes->has_page("/aquarium-window");
    cx.s.shell.overlay_page = routes && routes->has_page("/position-overlay");
}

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

void watch_termination(AppContext& cx) {
    // The sources stay until stop() removes them, so a second Ctrl-C during
    // the shut-down changes nothing.
    auto on_signal = [](gpointer self) -> gboolean {
        static_cast<AppContext*>(self)->terminate();
        return G_SOURCE_CONTINUE;
    };
    cx.s.shell.signal_sources.push_back(g_unix_signal_add(SIGINT, on_signal, &cx));
    cx.s.shell.signal_sources.push_back(g_unix_signal_add(SIGTERM, on_signal, &cx));
}

void start_sounds(AppContext& cx) {
    // It opens no audio device until a sound is due; both switches are on
    // when the settings cannot be read.
    auto cfg = cx.s.shared.settings_source->load();
    cx.s.shared.sounds->start(make_gst_audio_output(), cfg ? cfg->caret_sounds_enabled : true,
                      cfg ? cfg->notification_sound_enabled : true);
}

void record_previous_run(AppContext& cx) {
    for (const auto& [name, props] : lifecycle::check_previous_run(cx.s.shared.data_folder, lifecycle::now_ms()))
        cx.record_event(name, props);
    auto started = lifecycle::now_ms();
    auto pid = static_cast<std::uint32_t>(::getpid());
    lifecycle::write_alive_record(cx.s.shared.data_folder, started, pid);
    cx.s.shell.heartbeat = std::make_unique<lifecycle::Heartbeat>(cx.s.shared.data_folder, started, pid);
    cx.s.shell.heartbeat_source = g_timeout_add_seconds(
        60,
        [](gpointer self) -> gboolean {
            auto* cx = static_cast<AppContext*>(self);
            if (auto ev = cx->s.shell.heartbeat->tick()) cx->record_event(ev->first, ev->second);
            return G_SOURCE_CONTINUE;
        },
        &cx);
    cx.s.shell.dock_hidden = dock_choice::hidden(cx.s.shared.app_data);
}

void watch_settings(AppContext& cx) {
    cx.s.shared.settings_source->on_change([&cx] { cx.refresh_menu(); });
    cx.s.shared.settings_source->start_watching();
}

void watch_theme(AppContext& cx) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    (void)cx.s.shell.theme.changed(desktop_theme_is_dark(G_OBJECT(settings)));
    auto on_change = +[](GObject* gs, GParamSpec*, gpointer self) {
        auto* cx = static_cast<AppContext*>(self);
        const bool dark = desktop_theme_is_dark(gs);
        if (!cx->s.shell.theme.changed(dark)) return;
        cx->refresh_menu();
        // The pages' theme follows the desktop's too.
        if (cx->s.shared.host) cx->s.shared.host->emit("tarnwick:window-theme", dark ? "dark" : "light");
    };
    for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
        cx.s.shell.theme_handlers.push_back(g_signal_connect(settings, signal, G_CALLBACK(on_change), &cx));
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

void register_link_handler(AppContext& cx) {
    auto self = program_path();
    if (!self) return;
    const auto icon = cx.s.shared.app_data / "icons" / "tarnwick-tray.png";
    std::error_code ec;
    if (auto r = gui::register_link_handler(*self, fs::exists(icon, ec) ? icon : fs::path()); !r)
        app_log().warn("deep link: {}", r.error().to_string());
}

void reconcile_autostart(AppContext& cx) {
    cx.s.shared.workers.spawn("autostart", [a = cx.s.shell.autostart] { a->reconcile_at_launch(); });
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

namespace {

// The dashboard's page starts loading, hidden, as soon as the program is up
// (its page process has been starting since the host was made), so that
// the tray's "Dashboard" finds it drawn or nearly so.
void preload_dashboard(AppContext& cx) {
    if (!cx.s.shared.windows.dashboard) return;
    WindowConfig dashboard = *cx.s.shared.windows.dashboard;
    dashboard.skip_taskbar = cx.s.shell.dock_hidden.load();
    // Made now, it is shown later as it is: fitted to a small or scaled
    // screen now, as a dashboard made on request is.
    if (auto area = x11::primary_work_area()) dashboard = fit_to_work_area(dashboard, area->first, area->second);
    cx.s.shared.host->preload_window(dashboard);
}

}  // namespace

void create_windows(AppContext& cx) {
    // The configured windows and the sign-in window exist from the start,
    // hidden; each page loads the first time its window is shown.
    // A launch of the drop has no chat panel: its window is made only when
    // the drop cannot start.
    const auto made_now = [&cx](const WindowConfig& w) {
        return !(cx.s.companion.aquarium && w.label == companion_panel::kChatWindow);
    };
    for (const auto& w : cx.s.shared.windows.at_start)
        if (made_now(w)) cx.s.shared.host->create_window(w);
    // The one page process draws the window of a first start before the
    // pages preloaded hidden (the dashboard, the caret and quib windows).
    const bool first_start = !cx.s.onboarding.store->is_complete() && cx.s.shared.host->has_window("onboarding");
    if (first_start) cx.s.shared.host->hold_preloads_until_drawn("onboarding");
    preload_dashboard(cx);
    // Later starts load the dashboard's page first, alone with the windows
    // shown: the other hidden pages (the position picker's, the caret and
    // quib windows) follow its first frame, or its load while it stays
    // hidden. Loaded side by side they held up the tray's "Dashboard" by a
    // third of a second.
    if (!first_start && cx.s.shared.windows.dashboard) cx.s.shared.host->hold_preloads_until_drawn(cx.s.shared.windows.dashboard->label);
    if (cx.s.companion.aquarium) {
        cx.s.shared.host->create_window(drop_window_config());
        const bool onboarded = cx.s.onboarding.store->is_complete();
        if (auto r = cx.s.companion.aquarium->install(!onboarded, onboarded && !cx.signed_in()); r) {
            cx.s.shared.generation->store(2);
            cx.s.shared.host->on_scale_changed(aquarium::kDropWindow, [aq = cx.s.companion.aquarium](int s) { aq->scale_changed(s); });
            install_glass(cx);
            app_log().info("aquarium: installed; the chat panel is retired for this run");
        } else {
            app_log().warn("aquarium: install failed, keeping the chat panel: {}", r.error().to_string());
            cx.s.companion.aquarium->stop();
            for (const auto& w : cx.s.shared.windows.at_start)
                if (!made_now(w)) cx.s.shared.host->create_window(w);
        }
    }
    if (cx.s.shared.generation->load() == 2) {
        // The drop is the companion in this launch; the panel stays parked,
        // its chosen position still known to the position picker.
        cx.s.companion.panel->load_settings();
    } else if (cx.s.shared.generation->store(1); cx.s.shared.windows.has(companion_panel::kChatWindow)) {
        cx.s.companion.panel->set_up();
        cx.s.shared.host->on_scale_changed(companion_panel::kChatWindow,
                                    [panel = cx.s.companion.panel](int scale) { panel->scale_changed(scale); });
        // The panel's first peek and its pointer watcher, shortly after
        // start-up (the watcher waits for a finished onboarding).
        cx.s.shared.workers.spawn("companion proximity start", [&cx](std::stop_token st) {
            if (sleep_unless_stopped(st, std::chrono::milliseconds(400)))
                run_on_main([panel = cx.s.companion.panel] { panel->start_proximity_poll(); });
        });
    }
}

void serve_later_starts(AppContext& cx) {
    if (cx.s.shell.instance)
        cx.s.shell.instance->serve([&cx](std::vector<std::string> args, std::string) { cx.on_handoff(std::move(args)); });
}

// A finished onboarding brings the companion forward; an unfinished one its
// window in its standard frame. A build without the onboarding page opens
// the dashboard, where the user sets the program up.
void show_first_window(AppContext& cx) {
    if (cx.s.onboarding.store->is_complete()) {
        // The quib and the chat panel show now, their pages once the
        // dashboard's page, loading since the windows were made, has drawn
        // (or loaded hidden): the three share the page process's one thread,
        // and side by side they held up the tray's "Dashboard" by a fifth of
        // a second.
        if (cx.s.shared.windows.dashboard)
            for (const char* label : {"companion", companion_panel::kChatWindow})
                cx.s.shared.host->load_after(label, cx.s.shared.windows.dashboard->label);
        // Unless this start asks for it, nobody asked for the companion:
        // where its window would take the keyboard from the program the
        // user is in, it waits until the user asks for it.
        const bool asked = std::ranges::find(cx.s.shared.argv, std::string("--show-companion")) != cx.s.shared.argv.end();
        if (!asked && cx.s.shared.host->has_window("companion") && WebviewHost::every_new_window_takes_keyboard()) {
            app_log().info("companion not shown at start: this desktop gives every new window the keyboard; "
                           "start Tarnwick again or run `tarnwick --show-companion` to open it");
            return;
        }
        cx.show_companion();
    } else if (cx.s.shared.host->has_window("onboarding")) {
        cx.s.onboarding.flow->reset_window();
        cx.s.shared.host->show_window("onboarding");
    } else {
        cx.request_open_settings(std::nullopt);
    }
}

void handle_start_links(AppContext& cx) {
    if (auto link = deep_link_from_args(cx.s.shared.argv)) cx.handle_deep_link(*link);
    for (std::size_t i = 1; i < cx.s.shared.argv.size(); ++i) {
        if (cx.s.shared.argv[i] == "--show-companion") {
            app_log().info("--show-companion flag present, scheduling forward bring");
            // The bridge started the program for the user: the panel peeks
            // out once the windows are up (the drop needs no bringing).
            cx.s.shared.workers.spawn("companion forward bring", [&cx](std::stop_token st) {
                if (sleep_unless_stopped(st, std::chrono::milliseconds(400)) && cx.s.shared.generation->load() == 1)
                    run_on_main([panel = cx.s.companion.panel] {
                        if (panel) panel->start_proximity_poll();
                    });
            });
            break;
        }
    }
}

// The program's own analytics events (launch, quit, heartbeat...): logged,
// and sent when an analytics service is configured.
void AppContext::record_event(const std::string& name, const nlohmann::json& props) {
    lifecycle_log().info("event {} {}", name, props.dump());
    if (s.tests.transcription_events && name.starts_with("transcription_")) {
        nlohmann::json entry = props.is_object() ? props : nlohmann::json::object();
        entry["event"] = name;
        entry["t_ms"] = e2e::now_ms();
        s.tests.transcription_events->record(std::move(entry));
    }
    s.shared.analytics->capture(name, props);
}

// Ends the program's run: removes the heartbeat record, stops the daemon
// (only the one this program started), records the quit once.
void AppContext::exit_path() {
    lifecycle::clear_app_alive(s.shared.data_folder);
    s.daemon.services.shutdown();
    if (s.shell.exit_handled.exchange(true)) return;
    auto reason = s.shell.exit_reason.get();
    if (reason == "update_restart") return;
    auto up =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.shell.start).count();
    // The quit event gets 900 ms to leave; after that it waits in the
    // outbox and the exit goes on.
    const nlohmann::json quit{{"source", reason}, {"uptime_s", up < 0 ? 0 : up}};
    lifecycle_log().info("event app_quit {}", quit.dump());
    s.shared.analytics->flush_with_timeout("app_quit", quit, std::chrono::milliseconds(900));
}

void AppContext::quit(const std::string& reason) {
    s.shell.exit_reason.set(reason);
    exit_path();
    gtk_main_quit();
}

// Ctrl-C and termination: the daemon stopped, the record removed, the
// program ends with status 0, without a quit event.
void AppContext::terminate() {
    lifecycle_log().info("ctrl-c received, shutting down");
    s.shell.exit_handled = true;
    s.daemon.services.shutdown();
    lifecycle::clear_app_alive(s.shared.data_folder);
    gtk_main_quit();
}

// The key state and clipboard of this desktop session, opened when a command
// first needs them (most runs never do).
Result<platform::Services> AppContext::desktop_services() {
    MutexLock l(s.shell.desktop_mu);
    if (!s.shell.desktop) s.shell.desktop = TW_TRY(platform::linux_backend::open_keyboard_and_clipboard());
    return *s.shell.desktop;
}

void register_desktop_commands(AppContext& cx) {
    handlers::register_clipboard_commands(
        cx.s.shared.commands, [&cx]() -> Result<std::shared_ptr<platform::Clipboard>> {
            auto s = TW_TRY(cx.desktop_services());
            if (!s.clipboard) return fail("this desktop session has no clipboard");
            return s.clipboard;
        });
    handlers::register_shortcut_recording(
        cx.s.shared.commands,
        [&cx]() -> Result<handlers::KeyPoller> {
            auto s = TW_TRY(cx.desktop_services());
            if (!s.input) return fail("this desktop session gives no key state");
            handlers::KeyPoller k;
            k.is_down = [in = s.input](platform::Key key) { return in->is_key_down(key); };
            k.now = [] { return std::chrono::steady_clock::now(); };
            k.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
            return k;
        },
        cx.s.controls.recording);
}

// Every request to open the dashboard, from the pages, the tray and the
// program itself, passes this gate.
void AppContext::request_open_settings(const std::optional<std::string>& page) {
    switch (settings_open_gate(signed_in(), s.onboarding.store->is_complete(), session_readable())) {
        case SettingsGate::Open: s.shared.host->open_settings(page); break;
        case SettingsGate::SignedOutState: run_on_main([this] { apply_signed_out_state(); }); break;
        case SettingsGate::ShowCompanion: run_on_main([this] { show_companion(); }); break;
    }
}

// A second start: its link (when it carries one) is acted on, and the
// program comes forward: the sign-in when a finished onboarding finds no
// session, the onboarding while it runs, else the companion and the
// dashboard, raised and focused (the menu launcher is how a user asks for
// a window; nothing already open is hidden). Its other arguments are not
// looked at.
void AppContext::on_handoff(std::vector<std::string> args) {
    if (auto command = key_command_from_args(args); command && *command) {
        run_key_command(**command);
        return;
    }
    auto link = deep_link_from_args(args);
    run_on_main([this, link] {
        app_log().info("second start handed over{}", link ? " a deep link" : "");
        if (link) {
            handle_deep_link(*link);
            if (dashboard_link_page(*link)) return;
        }
        if (s.onboarding.store->is_complete() && s.shared.gate->needs_sign_in()) {
            apply_signed_out_state();
        } else if (!s.onboarding.store->is_complete() && s.shared.host->has_window("onboarding")) {
            s.shared.host->show_window("onboarding", true);
        } else {
            show_companion();
            request_open_settings(std::nullopt);
        }
    });
}

void AppContext::run_key_command(KeyCommand c) {
    // A dictation toggle resolves against the command's own last press, in
    // the order the commands came (this runs on the hand-over's thread).
    std::optional<KeyCommand> what;
    {
        MutexLock l(s.controls.key_command_mu);
        what = s.controls.key_command_press.resolve(c);
    }
    if (!what) {
        app_log().info("key command {}: no press of the command is down — nothing to release", key_command_option(c));
        return;
    }
    app_log().info("key command {}", key_command_option(*what));
    switch (*what) {
        case KeyCommand::Rewrite:
            run_on_main([this] { rewrite_from_shortcut(*this, s.shared, s.rewriting, s.edit, kCommandTrigger); });
            return;
        case KeyCommand::Edit:
            run_on_main([this] {
                if (s.rewriting.gestures) s.rewriting.gestures->open_edit(kCommandTrigger);
            });
            return;
        case KeyCommand::DictatePress:
            if (s.dictation.engine) s.dictation.engine->command_press();
            return;
        case KeyCommand::DictateRelease:
            if (s.dictation.engine) s.dictation.engine->command_release();
            return;
        case KeyCommand::DictateToggle: return;  // resolved above
    }
}

}  // namespace tarnwick::gui
