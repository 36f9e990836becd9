// The shell: the windows' host and the shell's own commands, the sounds,
// the run's records, the settings and theme watches, the link handler and
// launch at login, and the program's own events and exit.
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
#include "gui/shell/app_icons.h"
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

std::function<void(const std::string&, const nlohmann::json&)> analytics_capture(const SharedServices& sv) {
    return [&sv](const std::string& name, const nlohmann::json& props) { record_event(sv, name, props); };
}

namespace {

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

// The extension goes where GNOME Shell reads the user's own: the user's data
// folder.
void bind_gnome_extension(ShellCommandDeps& sd) {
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
}

}  // namespace

// Only register_shell_commands_step finishes the shell commands part: it alone makes the token.
template <>
class Finish<Part::shell_commands> {
    friend decltype(register_shell_commands_step) register_shell_commands_step;
    static Ready<Part::shell_commands> done() { return {}; }
};

Ready<Part::shell_commands> register_shell_commands_step(SharedServices& sv, ShellState& shell,
                                                         const OnboardingState& onboarding, ShortcutControls& controls,
                                                         const TrayActions& tray, const DashboardGate& dashboard,
                                                         const KeyActions& keys) {
    ShellCommandDeps sd;
    sd.settings = sv.settings_source->reader();
    sd.take_pending_page = [&sv] { return sv.host->take_pending_page(); };
    sd.dock_hidden = [&shell] { return shell.dock_hidden.load(); };
    sd.toggle_dock = [tray] { tray.toggle_dock(); };
    sd.open_folder = open_folder;
    sd.request_open_settings = [dashboard](const std::optional<std::string>& page) {
        dashboard.request_open_settings(page);
    };
    sd.program_path = program_path;
    sd.data_dir = [] { return config::data_dir(); };
    sd.tutorial_sources = settings::derived_reader<tutorial_videos::TutorialSources>(sv.settings_source,
                                                                                     tutorial_videos::read_sources);
    sd.help_links = settings::derived_reader<help_links::HelpLinks>(sv.settings_source, help_links::read_help_links);
    // Closing the dashboard during onboarding must not leave the user
    // without a window.
    sd.settings_window_exists = [&sv] {
        auto* w = sv.host->windows();
        return w == nullptr || w->exists("settings");
    };
    sd.dashboard_hidden = [&onboarding] {
        run_on_main([&onboarding] {
            if (onboarding.store && !onboarding.store->is_complete() && onboarding.flow)
                onboarding.flow->raise_onboarding();
        });
    };
    // The sound thread keeps its own copies of the two sound switches.
    sd.switch_changed = [sounds = sv.sounds](const std::string& name, bool enabled) {
        if (name == "caret_sounds_enabled")
            sounds->send({sfx::SfxCommand::Kind::SetCaretSounds, enabled, 1.0f, sfx::Sound::FinishedChime});
        else if (name == "notification_sound_enabled")
            sounds->send({sfx::SfxCommand::Kind::SetNotificationSound, enabled, 1.0f, sfx::Sound::FinishedChime});
    };
    sd.idle_ms = [&sv]() -> std::optional<std::uint32_t> {
        auto s = desktop_services(sv);
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return platform::ticks_since(*last, s->input->tick_count());
    };
    wire_portal_shortcuts(keys, sv, controls);
    sd.portal = controls.portal_shortcuts;
    sd.desktop_typing_available = [] { return desktop_typing_offered(); };
    bind_gnome_extension(sd);
    register_shell_commands(sv.commands, std::move(sd));
    return Finish<Part::shell_commands>::done();
}

// Only wire_host finishes the host part: it alone makes the token.
template <>
class Finish<Part::host> {
    friend decltype(wire_host) wire_host;
    static Ready<Part::host> done() { return {}; }
};

Ready<Part::host> wire_host(const ExitAction& exit, const TrayActions& tray, SharedServices& sv, ShellState& shell, const DaemonLink& daemon,
               std::function<void(const std::string&, const nlohmann::json&)> test_emitted,
                                  After<Part::shell_commands>) {
    HostHooks hooks;
    hooks.quit = [exit](const std::string& reason) { exit.quit(reason); };
    hooks.capture_paused = [tray, &shell](bool paused, std::int64_t) {
        if (shell.tray) shell.tray->set_capture_paused(paused);
        // The menu says whether capture is paused and until when.
        tray.refresh_menu();
    };
    hooks.pause_recheck = [recheck = std::make_shared<handlers::PauseRecheck>(sv.workers, [&sv] {
                               recheck_capture_pause(sv);
                           })](long long seconds) { recheck->schedule(std::chrono::seconds(seconds)); };
    hooks.dashboard_in_taskbar = [&shell] { return !shell.dock_hidden.load(); };
    // A page that starts listening to in-app messages gets those that waited.
    hooks.listening = [&sv](const std::string& label, const std::string& event) {
        sv.messages->listening(label, event);
    };
    if (test_emitted) hooks.emitted = std::move(test_emitted);
    hooks.start_daemon = [&daemon]() -> Result<void> {
        if (!daemon.supervisor) return fail("the daemon is not supervised in this run");
        daemon.supervisor->request_restart();
        return {};
    };
    hooks.stop_daemon = [&daemon]() -> Result<void> {
        if (!daemon.supervisor) return fail("the daemon is not supervised in this run");
        daemon.supervisor->stop_daemon();
        return {};
    };
    // The pages play media only from the program and the configured video hosts.
    shell.assets = std::make_unique<AssetTable>(embedded_assets().with_media_sources(
        tutorial_videos::media_origins(settings::derived_reader<tutorial_videos::TutorialSources>(
            sv.settings_source, tutorial_videos::read_sources)())));
    sv.host = std::make_unique<WebviewHost>(*shell.assets, sv.commands, Grants::standard(), std::move(hooks));
    sv.messages = std::make_shared<messages::MessageHub>(sv.host.get());
    if (embedded_assets().empty()) app_log().warn("this build carries no front-end; windows have no pages");
    // Only windows whose page the front-end has are made (the others would
    // show the error page), and the tray offers only those.
    const std::string routes_json = embedded_assets().get("/_app/routes.json").value_or("");
    auto routes = parse_frontend_routes(routes_json);
    if (!routes) app_log().warn("front-end route list: {}; no window is made", routes.error().to_string());
    // Pages send only the events the front-end's table lets them send.
    if (auto senders = EventSenders::parse(routes_json)) sv.host->set_event_senders(std::move(*senders));
    else app_log().warn("front-end event senders: {}; no page may send an event", senders.error().to_string());
    // Each feature reads from here whether its own pages exist.
    sv.pages = routes ? std::move(*routes) : FrontendRoutes{};
    sv.windows = plan_windows(sv.pages);
    return Finish<Part::host>::done();
}

// Launch at login, the sounds and the programs' icons, as the pages set them.
void register_shell_page_commands(SharedServices& sv, const ShellState& shell) {
    autostart::register_autostart_commands(sv.commands, shell.autostart);
    sfx::register_sfx_commands(sv.commands, sv.sounds);
    app_icons::register_app_icon_commands(sv.commands, std::make_shared<app_icons::FaviconCache>());
}

void watch_termination(SharedServices& sv, ShellState& shell, DaemonLink& daemon) {
    // The sources stay until stop() removes them, so a second Ctrl-C during
    // the shut-down changes nothing; removing a source frees what it holds.
    struct Ending {
        SharedServices* sv;
        ShellState* shell;
        DaemonLink* daemon;
    };
    auto on_signal = [](gpointer self) -> gboolean {
        auto* e = static_cast<Ending*>(self);
        end_on_signal(*e->sv, *e->shell, *e->daemon);
        return G_SOURCE_CONTINUE;
    };
    for (int signal : {SIGINT, SIGTERM})
        shell.signal_sources.push_back(g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_signal,
                                                              new Ending{&sv, &shell, &daemon},
                                                              [](gpointer self) { delete static_cast<Ending*>(self); }));
}

void start_sounds(SharedServices& sv) {
    // It opens no audio device until a sound is due; both switches are on
    // when the settings cannot be read.
    auto cfg = sv.settings_source->load();
    sv.sounds->start(make_gst_audio_output(), cfg ? cfg->caret_sounds_enabled : true,
                      cfg ? cfg->notification_sound_enabled : true);
}

void record_previous_run(SharedServices& sv, ShellState& shell) {
    for (const auto& [name, props] : lifecycle::check_previous_run(sv.data_folder, lifecycle::now_ms()))
        record_event(sv, name, props);
    auto started = lifecycle::now_ms();
    auto pid = static_cast<std::uint32_t>(::getpid());
    lifecycle::write_alive_record(sv.data_folder, started, pid);
    shell.heartbeat = std::make_unique<lifecycle::Heartbeat>(sv.data_folder, started, pid);
    // The timer holds what its tick reads; removing the source frees it.
    struct Beat {
        SharedServices* sv;
        ShellState* shell;
    };
    shell.heartbeat_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 60,
        [](gpointer self) -> gboolean {
            auto* beat = static_cast<Beat*>(self);
            if (auto ev = beat->shell->heartbeat->tick()) record_event(*beat->sv, ev->first, ev->second);
            return G_SOURCE_CONTINUE;
        },
        new Beat{&sv, &shell}, [](gpointer self) { delete static_cast<Beat*>(self); });
    shell.dock_hidden = dock_choice::hidden(sv.app_data);
}

void watch_settings(const TrayActions& tray, SharedServices& sv, After<Part::tray>) {
    sv.settings_source->on_change([tray] { tray.refresh_menu(); });
    sv.settings_source->start_watching();
}

void watch_theme(const TrayActions& tray, SharedServices& sv, ShellState& shell, After<Part::tray>) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    (void)shell.theme.changed(desktop_theme_is_dark(G_OBJECT(settings)));
    // Each handler holds what it reads; disconnecting it frees that.
    struct Watch {
        TrayActions tray;
        SharedServices* sv;
        ShellState* shell;
    };
    auto on_change = +[](GObject* gs, GParamSpec*, gpointer self) {
        auto* watch = static_cast<Watch*>(self);
        const bool dark = desktop_theme_is_dark(gs);
        if (!watch->shell->theme.changed(dark)) return;
        watch->tray.refresh_menu();
        // The pages' theme follows the desktop's too.
        if (watch->sv->host) watch->sv->host->emit("tarnwick:window-theme", dark ? "dark" : "light");
    };
    for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
        shell.theme_handlers.push_back(g_signal_connect_data(
            settings, signal, G_CALLBACK(on_change), new Watch{tray, &sv, &shell},
            [](gpointer self, GClosure*) { delete static_cast<Watch*>(self); }, GConnectFlags{}));
}

void register_link_handler(const SharedServices& sv) {
    auto self = program_path();
    if (!self) return;
    const auto icon = sv.app_data / "icons" / "tarnwick-tray.png";
    std::error_code ec;
    if (auto r = gui::register_link_handler(*self, fs::exists(icon, ec) ? icon : fs::path()); !r)
        app_log().warn("deep link: {}", r.error().to_string());
}

void reconcile_autostart(SharedServices& sv, const ShellState& shell) {
    sv.workers.spawn("autostart", [a = shell.autostart] { a->reconcile_at_launch(); });
}

// The program's own analytics events (launch, quit, heartbeat...): logged,
// and sent when an analytics service is configured.
void record_event(const SharedServices& sv, const std::string& name, const nlohmann::json& props) {
    lifecycle_log().info("event {} {}", name, props.dump());
    sv.analytics->capture(name, props);
}

// Ends the program's run: removes the heartbeat record, stops the daemon
// (only the one this program started), records the quit once.
void exit_path(const SharedServices& sv, ShellState& shell, DaemonLink& daemon) {
    lifecycle::clear_app_alive(sv.data_folder);
    daemon.services.shutdown();
    if (shell.exit_handled.exchange(true)) return;
    auto reason = shell.exit_reason.get();
    if (reason == "update_restart") return;
    auto up =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shell.start).count();
    // The quit event gets 900 ms to leave; after that it waits in the
    // outbox and the exit goes on.
    const nlohmann::json quit{{"source", reason}, {"uptime_s", up < 0 ? 0 : up}};
    lifecycle_log().info("event app_quit {}", quit.dump());
    sv.analytics->flush_with_timeout("app_quit", quit, std::chrono::milliseconds(900));
}

void quit_program(const SharedServices& sv, ShellState& shell, DaemonLink& daemon, const std::string& reason) {
    shell.exit_reason.set(reason);
    exit_path(sv, shell, daemon);
    gtk_main_quit();
}

// Ctrl-C and termination: the daemon stopped, the record removed, the
// program ends with status 0, without a quit event.
void end_on_signal(const SharedServices& sv, ShellState& shell, DaemonLink& daemon) {
    lifecycle_log().info("ctrl-c received, shutting down");
    shell.exit_handled = true;
    daemon.services.shutdown();
    lifecycle::clear_app_alive(sv.data_folder);
    gtk_main_quit();
}

// The shell's exit as the other features call it.
void ExitAction::quit(const std::string& reason) const { quit_program(shared, shell, daemon, reason); }

}  // namespace tarnwick::gui
