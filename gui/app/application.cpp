#include "gui/app/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "core/account/analytics_id.h"
#include "core/account/auth.h"
#include "core/account/auth_session_write.h"
#include "core/account/listener_proof.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "core/settings/managed.h"
#include "core/settings/tutorial_videos.h"
#include "core/desktop/errors.h"
#include "gui/commands/args.h"
#include "gui/account/auth_link.h"
#include "gui/account/auth_local.h"
#include "gui/account/auth_password.h"
#include "gui/account/model_gate.h"
#include "gui/account/registration_nudge.h"
#include "gui/account/session_keeper.h"
#include "gui/account/referral_claim.h"
#include "gui/account/referral_invites.h"
#include "gui/account/referral_progress.h"
#include "gui/account/referral_submit.h"
#include "gui/app/paths.h"
#include "gui/assets/asset_table.h"
#include "gui/bug_report/send.h"
#include "gui/chat/chat_commands.h"
#include "gui/chat/clients.h"
#include "gui/aquarium/aquarium.h"
#include "gui/glass/layer.h"
#include "gui/companion/panel.h"
#include "gui/companion/panel_geometry.h"
#include "gui/chat/generations.h"
#include "gui/chat/history.h"
#include "gui/chat/live_replies.h"
#include "gui/chat/stream_event.h"
#include "gui/chat/turn.h"
#include "gui/client/health.h"
#include "gui/client/mcp_client.h"
#include "gui/client/factory.h"
#include "gui/client/records.h"
#include "gui/daily_summary/generate.h"
#include "gui/e2e/control.h"
#include "gui/e2e/realtime_routes.h"
#include "gui/onboarding/guide.h"
#include "gui/handlers/daemon_commands.h"
#include "gui/handlers/data_reset.h"
#include "gui/handlers/first_flags.h"
#include "gui/handlers/flag_commands.h"
#include "gui/handlers/import_commands.h"
#include "gui/handlers/messages.h"
#include "gui/handlers/rich_copy.h"
#include "gui/handlers/shortcut_recording.h"
#include "gui/host/file_chooser.h"
#include "gui/host/global_keys.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/field_quib/quib.h"
#include "gui/field_quib/refocus.h"
#include "gui/inline/chord_release.h"
#include "gui/inline/key_gestures.h"
#include "core/llm/llm.h"
#include "core/net/http.h"
#include "core/writing/style_checks.h"
#include "gui/client/records.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/model_side.h"
#include "gui/rewrite/recovery.h"
#include "gui/rewrite/recovery_loop.h"
#include "platform/linux/focus_events.h"
#include "platform/linux/x11_pointer_watch.h"
#include "gui/inline/caret_overlay.h"
#include "gui/inline/rewrite_session.h"
#include "gui/inline/model_call.h"
#include "gui/sidecar/failure_report.h"
#include "gui/inline/field_tests.h"
#include "gui/inline/surface.h"
#include "gui/inline/text_measures.h"
#include "gui/inline/voice_samples.h"
#include "gui/rewrite/connection_prewarm.h"
#include "gui/rewrite/delivery.h"
#include "gui/rewrite/orchestrator.h"
#include "gui/rewrite/prefetch.h"
#include "gui/rewrite/succession.h"
#include "gui/rewrite/trace.h"
#include "core/text/app_recognition.h"
#include "gui/host/gst_audio.h"
#include "gui/host/main_thread.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "gui/host/x11_window.h"
#include "gui/onboarding/active_push.h"
#include "gui/onboarding/first_chat.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/practice.h"
#include "gui/onboarding/profile.h"
#include "gui/onboarding/state.h"
#include "gui/proactive/proactive_delivery.h"
#include "gui/shell/account_commands.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/analytics_flags.h"
#include "gui/shell/analytics_sender.h"
#include "gui/shell/analytics_settings.h"
#include "gui/shell/usage_stats.h"
#include "gui/shell/app_icons.h"
#include "gui/shell/app_info.h"
#include "gui/shell/autostart.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/link_handler.h"
#include "gui/shell/referrals.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shell_commands.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/single_instance.h"
#include "gui/shell/update_notice.h"
#include "gui/settings/source.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/capture.h"
#include "gui/transcription/dictation.h"
#include "gui/transcription/dictation_commands.h"
#include "gui/transcription/dictation_switch.h"
#include "gui/transcription/vocab_cache.h"
#include "gui/updater/check_loop.h"
#include "gui/updater/message_action.h"
#include "gui/updater/restart.h"
#include "gui/updater/updater.h"
#include "platform/linux/backend.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

namespace {

const auto& app_log() {
    static const auto l = log::get("tarnwick_lib");
    return l;
}
const auto& lifecycle_log() {
    static const auto l = log::get("tarnwick_lib::lifecycle");
    return l;
}
const auto& tray_log() {
    static const auto l = log::get("tarnwick_lib::tray");
    return l;
}

// Asks the main thread and waits for its answer.
template <class F>
auto on_main_and_wait(F fn) -> decltype(fn()) {
    auto answer = std::make_shared<std::promise<decltype(fn())>>();
    auto result = answer->get_future();
    run_on_main([answer, fn = std::move(fn)] { answer->set_value(fn()); });
    return result.get();
}

// The drop: a see-through overlay over one work area, above the others, off
// the taskbar, never taking the keyboard on its own.
WindowConfig drop_window_config() {
    return {"aquarium", "/aquarium", "Tarnwick", 800, 600, std::nullopt, true, true, true, false, false, true,
            false, false};
}
// The drop's floating chat window: frameless, above the others, off the
// taskbar, made hidden and without the focus.
WindowConfig chat_window_config() {
    return {"aquarium-window", "/aquarium-window", "Tarnwick", 420, 560, std::make_pair(340, 380), true, true,
            false, false, false, true, false, true};
}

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

// The account service's application address (the test endpoint in test
// mode), without a trailing slash.
std::string account_app_base(const settings::SettingsSource& settings) {
    std::string base = config::service_base_url(settings.or_defaults());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The folder of the analytics files: the identity file's.
fs::path analytics_folder(const settings::SettingsSource& settings) {
    return ::tarnwick::analytics::id_file(settings.or_defaults()).parent_path();
}

// The program's analytics: the settings read for each event, the
// installation's id and this launch's companion generation on every event.
std::shared_ptr<analytics::Analytics> make_analytics(std::shared_ptr<DistinctId> id,
                                                     std::shared_ptr<LaunchGeneration> generation,
                                                     std::shared_ptr<const settings::SettingsSource> settings) {
    analytics::CaptureOptions o;
    o.settings = [] { return analytics::read_analytics_settings(config::config_path()); };
    o.data_dir = [settings] { return analytics_folder(*settings); };
    o.distinct_id = [id] { return id->get(); };
    o.launch_properties = [generation] { return launch_properties(generation->load()); };
    o.app_version = kVersion;
    o.e2e_mode = config::is_e2e_mode();
    return std::make_shared<analytics::Analytics>(std::move(o));
}

}  // namespace

// Everything one run holds.
struct Application::State {
    std::vector<std::string> argv;
    std::unique_ptr<SingleInstance> instance;
    // The program's threads: every loop and one-off job of this run. Made
    // first and stopped last among the services, so that nothing a loop
    // holds is gone while it runs.
    Workers workers{"tarnwick"};
    CommandTable commands;
    // The settings of the run: read again only when a file changed.
    std::shared_ptr<settings::SettingsSource> settings_source = std::make_shared<settings::SettingsSource>();
    // Where the daemon listens: the supervisor moves it off a configured
    // port that another program holds; every daemon client of the run
    // follows it. The clients: one shared daemon client for the run.
    std::shared_ptr<client::DaemonPort> daemon_port = std::make_shared<client::DaemonPort>();
    std::shared_ptr<client::DaemonClients> daemons =
        std::make_shared<client::DaemonClients>(daemon_port, settings_source->reader());
    std::unique_ptr<AssetTable> assets;
    std::unique_ptr<WebviewHost> host;
    // The windows this build makes: those whose page the front-end has.
    WindowPlan windows;
    // In-app messages, held until a window's page listens to them.
    std::shared_ptr<messages::MessageHub> messages;
    std::unique_ptr<Tray> tray;
    handlers::DaemonServices services;
    std::shared_ptr<sidecar::Supervisor> supervisor;
    std::shared_ptr<health::HealthMonitor> health;
    std::unique_ptr<onboarding::OnboardingStore> onboarding;
    // Whether the model features may run: a signed-in session, or, while no
    // account service is configured, the user's own model endpoint.
    std::shared_ptr<const account::ModelGate> gate =
        std::make_shared<const account::ModelGate>(account::settings_gate_deps(settings_source->reader()));
    std::unique_ptr<onboarding::OnboardingActivePusher> onboarding_push;
    // The first-run flow: its window, guide, finish, skip and replays.
    std::shared_ptr<onboarding::OnboardingFlow> onboarding_flow;
    onboarding::FlowDeps onboarding_flow_deps;
    std::once_flag signed_in_once;
    std::atomic<bool> signed_in{false};
    // Whether a session could be read when this run began; fixed for the
    // run, so signing in later opens the nudge gate only at the next start.
    bool signed_in_at_launch = false;
    TrayShare share;
    std::shared_ptr<autostart::Autostart> autostart =
        std::make_shared<autostart::Autostart>(autostart::default_places());
    // The last warnings and errors of this run, for bug reports; filled only
    // while diagnostics are on.
    std::shared_ptr<diag::LogRing> recent_logs = std::make_shared<diag::LogRing>();
    std::shared_ptr<sfx::SoundThread> sounds = std::make_shared<sfx::SoundThread>();
    std::shared_ptr<handlers::RecordingFlags> recording = std::make_shared<handlers::RecordingFlags>();
    // The keys the pages choose, the dictation switch and the fallback chord.
    std::shared_ptr<shortcut_keys::KeyState> keys = std::make_shared<shortcut_keys::KeyState>();
    std::shared_ptr<transcription::DictationSwitch> dictation = std::make_shared<transcription::DictationSwitch>();
    std::shared_ptr<FallbackChord> chord;
    // Dictation: the presses, its link to the transcription service, the
    // names of its vocabulary prompt.
    std::shared_ptr<transcription::Dictation> dictation_engine;
    std::shared_ptr<transcription::vocab::VocabCache> vocab;
    // The inline rewrite: its sessions, the caret overlay's windows, and
    // whether the front-end has the overlay's page.
    std::unique_ptr<inline_rewrite::CaretOverlay> caret;
    std::unique_ptr<inline_rewrite::RewriteSessions> rewrites;
    // The rewrite key's double tap, hold and the pad's Enter (the quib's
    // presses too).
    std::unique_ptr<inline_rewrite::KeyGestures> gestures;
    bool caret_page = false;
    // The field quib beside the focused field, and whether its page exists.
    std::unique_ptr<field_quib::FieldQuib> quib;
    bool quib_page = false;
    // The edit pad at the field, and whether its page exists.
    std::unique_ptr<edit_mode::EditMode> edit;
    bool edit_page = false;
    // The accessibility bus's focus changes, which wake the quib's loop;
    // made and dropped on the main thread.
    std::unique_ptr<platform::linux_backend::FocusEvents> focus_events;
    bool aquarium_page = false;
    bool overlay_page = false;
    // The model side of the rewrite: its client cache, edit threads and the
    // series of rewrites of one field.
    std::unique_ptr<rewrite::ModelSide> model_side;
    rewrite::PrewarmThrottle llm_prewarm;
    // The listener proof the rewrite's daemon calls keep.
    std::shared_ptr<listener_proof::KeptProof> inline_proof = std::make_shared<listener_proof::KeptProof>();
    rewrite::PromptSlot test_prompts;  // filled in end-to-end test mode only
    // The last transcription events, kept in end-to-end test mode only.
    std::shared_ptr<e2e::Ring> transcription_events =
        config::is_e2e_mode() ? std::make_shared<e2e::Ring>(256) : nullptr;
    // Learns the user's writing preferences from a finished series.
    std::unique_ptr<rewrite::StyleLearner> learner;
    // The chat replies being written now (announced to the pages).
    std::shared_ptr<chat::LiveReplies> live_replies;
    // The streaming generations `chat_cancel` can stop, and the model and
    // daemon clients the chat features share.
    std::shared_ptr<chat::GenerationRegistry> generations = std::make_shared<chat::GenerationRegistry>();
    std::shared_ptr<chat::ChatClientCache> chat_clients = std::make_shared<chat::ChatClientCache>(daemons, settings_source->reader());
    // The chat's threads on disk (and the lock every write of them takes),
    // and the tool calls waiting for the user's confirmation.
    std::shared_ptr<chat::ChatHistory> chat_history =
        std::make_shared<chat::ChatHistory>(chat::settings_history_options(settings_source->reader()));
    std::shared_ptr<chat::ToolConfirmations> tool_confirmations = std::make_shared<chat::ToolConfirmations>();
    // The companion chat panel at its screen edge (its threads are the
    // workers', joined before it goes).
    std::shared_ptr<companion_panel::Panel> panel;
    // The drop, in a launch that runs the aquarium instead of the panel.
    std::shared_ptr<aquarium::Aquarium> aquarium;
    // The glass lens under the drop (its overlay thread joined at stop).
    std::shared_ptr<glass::GlassLayer> glass;
    // The session's key state and clipboard, opened on first use.
    std::mutex desktop_mu;
    std::optional<platform::Services> desktop;
    // The credential store, opened on first use.
    std::mutex credentials_mu;
    std::optional<std::shared_ptr<platform::CredentialStore>> credentials;
    fs::path data_folder;
    fs::path app_data;
    std::atomic<bool> dock_hidden{true};
    std::atomic<std::uint64_t> pause_generation{0};
    std::atomic<bool> exit_handled{false};
    lifecycle::ExitReason exit_reason;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::unique_ptr<lifecycle::Heartbeat> heartbeat;
    guint heartbeat_source = 0;
    std::vector<guint> signal_sources;
    // One update attempt at a time.
    std::mutex update_lock;
    // The analytics id the pages share, the onboarding page's latest report
    // under a test, and which companion windows this launch runs.
    std::shared_ptr<DistinctId> distinct_id = std::make_shared<DistinctId>(
        [settings = settings_source] { return ::tarnwick::analytics::id_file(settings->or_defaults()); });
    std::shared_ptr<ObservationSlot> observations = std::make_shared<ObservationSlot>();
    // The onboarding guide's clicks and choices, recorded under a test run.
    std::shared_ptr<e2e::GuideEvents> guide_events = std::make_shared<e2e::GuideEvents>();
    std::shared_ptr<LaunchGeneration> generation = std::make_shared<LaunchGeneration>(0);
    // The flags of this install, and the first remote answer the surface
    // choice may wait for.
    std::shared_ptr<flags::FlagStore> flag_store = std::make_shared<flags::FlagStore>(flags::FlagStore::default_path());
    std::unique_ptr<handlers::FirstFlagAnswer> first_flags;
    // Analytics of the program and its pages; off while no analytics
    // service is configured, and always under an end-to-end test.
    // An event that cannot leave now waits in the outbox for a later send.
    std::shared_ptr<analytics::Analytics> analytics = make_analytics(distinct_id, generation, settings_source);
    // The program's own usage counters, which the dashboard's summary reads.
    std::shared_ptr<usage_stats::UsageCounters> usage =
        std::make_shared<usage_stats::UsageCounters>(usage_stats::file_path(config::config_path()));
    // The browser sign-in waiting for its deep link.
    std::shared_ptr<auth::PendingSignInSlot> pending_sign_in = std::make_shared<auth::PendingSignInSlot>();
    // The e-mail sign-in this run started, if any.
    std::shared_ptr<auth::PendingEmailFlow> email_flow = std::make_shared<auth::PendingEmailFlow>();
    // Claims of held referral invites, one at a time.
    std::shared_ptr<account::referrals::HeldInviteClaimer> invite_claimer;
    std::unique_ptr<e2e::ControlListener> test_control;
    // The desktop's theme as last seen, and the GTK signal handlers watching it.
    ThemeFlag theme;
    std::vector<gulong> theme_handlers;

    account::referrals::HeldInviteClaimer& claimer();
    account::referrals::ProgressDeps referral_progress_deps(Application& app);
    account::SignInDeps sign_in_deps(Application& app);
    account::referrals::InviteDeps invite_deps(Application& app);
    bool hold_invite(Application& app, const std::string& raw, referrals::Via via);
    // `trigger`: "automatic" (the check loop) or "on_request" (the user).
    Result<updater::Outcome> update_once(const std::string& trigger);
    std::shared_ptr<platform::CredentialStore> credential_store();
};

Application::Application(std::vector<std::string> argv, std::unique_ptr<SingleInstance> instance)
    : s_(std::make_unique<State>()) {
    s_->argv = std::move(argv);
    s_->instance = std::move(instance);
}

Application::~Application() { stop(); }

// ---------------------------------------------------------------------------
// Start-up, in order. Each step is one line; later steps rely on earlier ones.

void Application::start() {
    s_->data_folder = lifecycle::data_folder(s_->settings_source->load());
    s_->app_data = lifecycle::app_data_folder();
    s_->signed_in_at_launch = !s_->gate->needs_sign_in();
    if (diag::enabled())
        log::add_event_observer(log::Level::warn, [ring = s_->recent_logs](log::Level l, std::string_view target,
                                                                           std::string_view m) { ring->push(l, target, m); });

    register_shell_commands_step();  // the host's own commands, which the host answers from its first page on
    make_host();                     // the windows' host: events and pages go through it from here on
    ask_first_flags();               // a first start asks the flag service now; the surface choice waits a little
    start_daemon_supervision();      // the daemon starts before any window can ask for it
    (void)s_->first_flags->choose();  // the launch's surface is decided now, the first flags waited for at most 800 ms
    watch_termination();             // Ctrl-C and termination end the run through stop()
    start_sounds();                  // the sound thread, with the settings' two switches
    record_previous_run();           // the last run's end, then this run's heartbeat record
    open_onboarding_record();        // read by the tray, the open gate and the first window
    make_tray();                     // the status-area menu, built from the onboarding record
    watch_settings();                // a change of the settings files is read once and rebuilds the tray menu
    watch_theme();                   // a theme change rebuilds the tray menu
    publish_onboarding_active();     // the daemon learns whether onboarding runs
    start_health_loop();             // the daemon's health reaches the pages and the tray
    start_update_checks();           // 5 s after start, then hourly (only with an update server)
    start_flag_refresh();            // remote flags now, then every 30 minutes
    register_link_handler();         // the desktop hands tarnwick:// links to this program
    start_session_keeper();          // the session restored from the keyring, then refreshed every 3 minutes
    reconcile_autostart();           // launch at login, off the start's path
    start_update_notice();           // what changed since the last version, once per launch
    start_inline_rewrite();          // the rewrite sessions, the caret overlay and the rewrite key's poller
    start_edit_mode();               // the edit pad at the field
    start_key_gestures();            // the rewrite key's double tap and hold, the pad's Enter
    start_field_quib();              // the quib beside the focused field and the loop that follows the focus
    register_fallback_chord();       // the inline rewrite's desktop-wide chord
    start_dictation();               // the dictation key's poller and, while dictation is on, its pipeline
    start_nudge_delivery();          // the daemon's ready nudges as in-app messages
    start_referral_progress();       // the referral programme's progress messages
    choose_companion_surface();      // the chat panel or the aquarium, once for this launch
    start_test_control();            // under an end-to-end test only: the harness's listener
    register_commands();             // every page command, before the first page loads
    create_windows();                // the windows, hidden, their pages loading
    install_health_recheck();        // focusing the companion checks the daemon's health again
    serve_later_starts();            // a second start hands its command line to this run
    show_first_window();             // what the user sees of this start
    handle_start_links();            // a tarnwick:// link the program was started with
    app_log().info("tarnwick {} started", kVersion);
}

// ---------------------------------------------------------------------------
// Shut-down: the start-up in reverse.

void Application::stop() {
    if (stopped_) return;
    stopped_ = true;
    // The panel's threads wait for this thread in their window calls: it
    // keeps turning until they have let go.
    if (s_->aquarium) s_->aquarium->stop();
    if (s_->glass) s_->glass->stop();
    if (s_->panel) {
        s_->panel->stop();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (s_->panel->busy() && std::chrono::steady_clock::now() < until)
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    exit_path();                                   // heartbeat record gone, daemon stopped, the quit reported
    s_->focus_events.reset();                      // no more focus changes from the accessibility bus
    s_->instance.reset();                          // later starts are no longer served
    if (s_->test_control) s_->test_control.reset();  // the harness's listener ends
    if (s_->dictation_engine) s_->dictation_engine->stop();  // presses, link and microphone end
    s_->workers.stop_and_join();                   // every loop and job of the run ends (within a second)
    s_->health.reset();                            // the health loop and the supervisor: their threads are
    s_->supervisor.reset();                        //   joined here, while the host they notify still exists
    s_->services = {};
    s_->onboarding_push.reset();                   // its worker ends before the host goes
    if (s_->chord) s_->chord.reset();              // the desktop-wide chord is released
    if (s_->heartbeat_source != 0) g_source_remove(s_->heartbeat_source);
    s_->heartbeat_source = 0;
    for (auto id : s_->signal_sources) g_source_remove(id);
    s_->signal_sources.clear();
    if (GtkSettings* settings = gtk_settings_get_default())
        for (auto id : s_->theme_handlers) g_signal_handler_disconnect(settings, id);
    s_->theme_handlers.clear();
    s_->settings_source->stop_watching();
    s_->tray.reset();
    s_->host.reset();                              // the windows and their page processes
    s_->analytics->stop();                         // a send under way cut short; what is not delivered is kept
}

// ---------------------------------------------------------------------------
// The steps.

void Application::register_shell_commands_step() {
    ShellCommandDeps sd;
    sd.settings = s_->settings_source->reader();
    sd.take_pending_page = [this] { return s_->host->take_pending_page(); };
    sd.dock_hidden = [this] { return s_->dock_hidden.load(); };
    sd.toggle_dock = [this] { toggle_dock(); };
    sd.open_folder = open_folder;
    sd.request_open_settings = [this](const std::optional<std::string>& page) { request_open_settings(page); };
    sd.program_path = program_path;
    sd.data_dir = [] { return config::data_dir(); };
    // Closing the dashboard during onboarding must not leave the user
    // without a window.
    sd.dashboard_hidden = [this] {
        run_on_main([this] {
            if (s_->onboarding && !s_->onboarding->is_complete() && s_->onboarding_flow)
                s_->onboarding_flow->raise_onboarding();
        });
    };
    // The sound thread keeps its own copies of the two sound switches.
    sd.switch_changed = [sounds = s_->sounds](const std::string& name, bool enabled) {
        if (name == "caret_sounds_enabled")
            sounds->send({sfx::SfxCommand::Kind::SetCaretSounds, enabled, 1.0f, sfx::Sound::FinishedChime});
        else if (name == "notification_sound_enabled")
            sounds->send({sfx::SfxCommand::Kind::SetNotificationSound, enabled, 1.0f, sfx::Sound::FinishedChime});
    };
    sd.idle_ms = [this]() -> std::optional<std::uint32_t> {
        auto s = desktop_services();
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return platform::ticks_since(*last, s->input->tick_count());
    };
    register_shell_commands(s_->commands, std::move(sd));
}

void Application::make_host() {
    HostHooks hooks;
    hooks.quit = [this](const std::string& reason) { quit(reason); };
    hooks.capture_paused = [this](bool paused) {
        if (s_->tray) s_->tray->set_capture_paused(paused);
    };
    hooks.pause_recheck = [this](long long seconds) { schedule_pause_recheck(seconds); };
    hooks.dashboard_in_taskbar = [this] { return !s_->dock_hidden.load(); };
    // A page that starts listening to in-app messages gets those that waited.
    hooks.listening = [this](const std::string& event) { s_->messages->listening(event); };
    if (config::is_e2e_mode())
        hooks.emitted = [events = s_->guide_events](const std::string& event, const nlohmann::json& payload) {
            if (event == "tarnwick:onboarding-guide-choice" || event == "tarnwick:onboarding-guide-click")
                events->record(event, payload);
        };
    hooks.start_daemon = [this]() -> Result<void> {
        if (!s_->supervisor) return fail("the daemon is not supervised in this run");
        s_->supervisor->request_restart();
        return {};
    };
    hooks.stop_daemon = [this]() -> Result<void> {
        if (!s_->supervisor) return fail("the daemon is not supervised in this run");
        s_->supervisor->stop_daemon();
        return {};
    };
    // The pages play media only from the program and the configured video hosts.
    s_->assets = std::make_unique<AssetTable>(embedded_assets().with_media_sources(
        tutorial_videos::media_origins(tutorial_videos::read_sources(config::config_path()))));
    s_->host = std::make_unique<WebviewHost>(*s_->assets, s_->commands, Grants::standard(), std::move(hooks));
    s_->messages = std::make_shared<messages::MessageHub>(s_->host.get());
    if (embedded_assets().empty()) app_log().warn("this build carries no front-end; windows have no pages");
    // Only windows whose page the front-end has are made (the others would
    // show the error page), and the tray offers only those.
    const std::string routes_json = embedded_assets().get("/_app/routes.json").value_or("");
    auto routes = parse_frontend_routes(routes_json);
    if (!routes) app_log().warn("front-end route list: {}; no window is made", routes.error().to_string());
    // Pages send only the events the front-end's table lets them send.
    if (auto senders = EventSenders::parse(routes_json)) s_->host->set_event_senders(std::move(*senders));
    else app_log().warn("front-end event senders: {}; no page may send an event", senders.error().to_string());
    s_->windows = plan_windows(routes ? *routes : FrontendRoutes{});
    s_->caret_page = routes && routes->has_page("/caret");
    s_->quib_page = routes && routes->has_page("/caret-quib");
    s_->edit_page = routes && routes->has_page("/caret-edit");
    s_->aquarium_page = routes && routes->has_page("/aquarium") && routes->has_page("/aquarium-window");
    s_->overlay_page = routes && routes->has_page("/position-overlay");
}

void Application::ask_first_flags() {
    handlers::FirstFlagAnswer::Deps d;
    d.store = s_->flag_store;
    d.fetch = analytics::remote_flags_fetcher([id = s_->distinct_id] { return id->get(); });
    d.spawn = [this](std::function<void()> task) { s_->workers.spawn("first remote flags", std::move(task)); };
    s_->first_flags = std::make_unique<handlers::FirstFlagAnswer>(std::move(d));
    (void)s_->first_flags->arm(config::is_e2e_mode(), flags::e2e_flags_url().has_value());
}

void Application::start_daemon_supervision() {
    handlers::DaemonServicesOptions so;
    so.host = s_->host.get();
    so.messages = s_->messages;
    so.daemon_program = daemon_program();
    so.workers = &s_->workers;
    so.daemons = s_->daemons;
    so.analytics = analytics::capture_function(s_->analytics);
    so.fetch_remote_flags = analytics::remote_flags_fetcher([id = s_->distinct_id] { return id->get(); });
    so.flags = s_->flag_store;
    // While onboarding (or a tutorial replay) runs, it asks for the
    // permissions itself.
    so.onboarding_active = [this] {
        return s_->onboarding && onboarding::onboarding_active_value(s_->onboarding->is_complete(),
                                                                    s_->onboarding->tutorial_active);
    };
    so.set_tray_title = [this](const std::string& title) {
        run_on_main([this, title] {
            if (s_->tray) s_->tray->set_title(title);
        });
    };
    if (auto started = handlers::start_daemon_services(std::move(so))) {
        s_->services = std::move(*started);
        s_->supervisor = s_->services.supervisor;
        s_->health = s_->services.health;
    } else {
        app_log().warn("sidecar: {}", started.error().to_string());
    }
}

void Application::watch_termination() {
    // The sources stay until stop() removes them, so a second Ctrl-C during
    // the shut-down changes nothing.
    auto on_signal = [](gpointer self) -> gboolean {
        static_cast<Application*>(self)->terminate();
        return G_SOURCE_CONTINUE;
    };
    s_->signal_sources.push_back(g_unix_signal_add(SIGINT, on_signal, this));
    s_->signal_sources.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
}

void Application::start_sounds() {
    // It opens no audio device until a sound is due; both switches are on
    // when the settings cannot be read.
    auto cfg = s_->settings_source->load();
    s_->sounds->start(make_gst_audio_output(), cfg ? cfg->caret_sounds_enabled : true,
                      cfg ? cfg->notification_sound_enabled : true);
}

void Application::record_previous_run() {
    for (const auto& [name, props] : lifecycle::check_previous_run(s_->data_folder, lifecycle::now_ms()))
        record_event(name, props);
    auto started = lifecycle::now_ms();
    auto pid = static_cast<std::uint32_t>(::getpid());
    lifecycle::write_alive_record(s_->data_folder, started, pid);
    s_->heartbeat = std::make_unique<lifecycle::Heartbeat>(s_->data_folder, started, pid);
    s_->heartbeat_source = g_timeout_add_seconds(
        60,
        [](gpointer self) -> gboolean {
            auto* app = static_cast<Application*>(self);
            if (auto ev = app->s_->heartbeat->tick()) app->record_event(ev->first, ev->second);
            return G_SOURCE_CONTINUE;
        },
        this);
    std::error_code ec;
    s_->dock_hidden = !fs::exists(s_->app_data / "show-dock", ec);
}

void Application::open_onboarding_record() {
    s_->onboarding = std::make_unique<onboarding::OnboardingStore>(s_->app_data, [settings = s_->settings_source] {
        auto cfg = settings->load();
        if (!cfg) return true;
        std::error_code e;
        (void)fs::status(cfg->db_path, e);
        return !e;
    });
    onboarding::FlowDeps d;
    d.store = s_->onboarding.get();
    d.host = s_->host.get();
    d.app_data = s_->app_data;
    d.record_last_seen_version = [folder = s_->app_data] { update_notice::record_last_seen_version(folder); };
    d.refresh_menu = [this] { refresh_menu(); };
    d.publish_active = [this] { publish_onboarding_active(); };
    d.capture = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
    d.capture_before_exit = [this](const std::string& name, const nlohmann::json& props) {
        lifecycle_log().info("event {} {}", name, props.dump());
        s_->analytics->flush_with_timeout(name, props, std::chrono::milliseconds(900));
    };
    // The greeting opens a thread in the chat panel where the program has
    // one: it waits for that page, not for whichever page listens first.
    d.post_message = [this](const std::string& text, const std::string& source) {
        if (s_->panel && s_->windows.has(companion_panel::kChatWindow))
            s_->messages->post_to(std::string(companion_panel::kChatWindow), text, source);
        else
            s_->messages->post(text, source);
    };
    d.key_id = [keys = s_->keys]() -> std::string {
        const auto code = keys->modifier_key.load();
        if (code >= shortcut_keys::kModifierKeys.size()) return {};
        return std::string(shortcut_keys::kModifierKeys[code].name);
    };
    d.show_companion = [this] { run_on_main([this] { show_companion(); }); };
    // The chat comes forward where the program has its window; without it
    // the greeting waits among the in-app messages for a page that shows it.
    d.expand_chat = [this]() -> Result<void> {
        if (!s_->panel || !s_->windows.has(companion_panel::kChatWindow)) return {};
        return s_->panel->apply_state("expanded");
    };
    d.accessibility = [daemons = s_->daemons] {
        if (!daemons->settings()) return client::AccessibilityStatus{};
        auto c = daemons->get();
        return client::check_ax_trusted(c ? &*c : nullptr);
    };
    d.identity_known = [daemons = s_->daemons] {
        auto c = daemons->get();
        if (!c) return false;
        auto text = client::fetch_identity(*c);
        return text && text->find_first_not_of(" \t\r\n") != std::string::npos;
    };
    d.spawn = [this](std::string name, std::function<void(std::stop_token)> job) {
        return s_->workers.spawn(std::move(name), std::move(job));
    };
    d.sleep = [](std::stop_token st, std::chrono::milliseconds ms) { return sleep_unless_stopped(st, ms); };
    d.load_guide_page = [this] { run_on_main([this] { s_->host->load_hidden(onboarding::kGuideLabel); }); };
    d.window_visible = [this](const std::string& label) { return s_->host->window_visible(label); };
    d.end_position_pick = [this] {
        if (s_->panel) (void)s_->panel->finish_position_pick(std::nullopt);
    };
    // A user of their own endpoint has no sign-in: the consent is where the
    // daemon registers the bridge with the assistants (it checks the gate).
    d.consent_granted = [this] {
        // Capture held since "Delete all data" waits for this consent; the
        // hold ends once the daemon has resumed it.
        if (auto cfg = s_->settings_source->load(); cfg && fs::exists(handlers::capture_hold_marker(*cfg)))
            s_->workers.spawn("resume capture after consent", [this, cfg = *cfg] {
                const auto* handler = s_->commands.find("capture_resume");
                auto c = s_->daemons->for_port(cfg.mcp_port);
                if (handler == nullptr || !c || !client::wait_until_ready(*c, std::chrono::seconds(60))) return;
                CommandContext ctx{"capture_resume", "onboarding", s_->host.get()};
                if (auto r = (*handler)(nlohmann::json::object(), ctx); !r)
                    app_log().warn("capture not resumed after the consent: {}", r.error().message());
                else
                    handlers::release_capture_hold(cfg);
            });
        if (s_->gate->check().route != account::ModelRoute::OwnEndpoint) return;
        s_->workers.spawn("registration nudge", [this] { s_->sign_in_deps(*this).nudge_registration(); });
    };
    s_->onboarding_flow_deps = d;
    s_->onboarding_flow = std::make_shared<onboarding::OnboardingFlow>(std::move(d));
}

void Application::make_tray() {
    auto icons = (s_->app_data / "icons").string();
    write_program_icons(icons);
    s_->tray = std::make_unique<Tray>(icons, build_menu_items(tray_state()),
                                      [this](const std::string& id) { on_tray_item(id); });
    tray_log().info("tray: icon created");
}

void Application::watch_settings() {
    s_->settings_source->on_change([this] { refresh_menu(); });
    s_->settings_source->start_watching();
}

void Application::watch_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    (void)s_->theme.changed(desktop_theme_is_dark(G_OBJECT(settings)));
    auto on_change = +[](GObject* gs, GParamSpec*, gpointer self) {
        auto* app = static_cast<Application*>(self);
        if (app->s_->theme.changed(desktop_theme_is_dark(gs))) app->refresh_menu();
    };
    for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
        s_->theme_handlers.push_back(g_signal_connect(settings, signal, G_CALLBACK(on_change), this));
}

void Application::start_health_loop() {
    if (s_->health) s_->services.start_health_loop();
}

void Application::install_health_recheck() {
    if (!s_->health) return;
    const bool installed = s_->host->on_focus_gained("companion", [this, weak = std::weak_ptr(s_->health)] {
        s_->workers.spawn("health recheck", [weak] {
            if (auto h = weak.lock()) h->recheck_now();
        });
    });
    if (!installed) log::get("tarnwick_lib::health").warn("health: companion window missing, can't install focus recheck");
}

void Application::start_update_checks() {
    updater::CheckLoopDeps d;
    d.run_update = [this] { return s_->update_once("automatic"); };
    d.update_lock = &s_->update_lock;
    d.installed = [this] { restart_after_install(); };
    updater::start_check_loop(s_->workers, std::move(d));
}

void Application::start_flag_refresh() {
    if (!s_->services.flags) return;
    s_->workers.spawn("remote flags", [deps = s_->services.flag_deps(), host = s_->host.get()](std::stop_token st) {
        handlers::run_periodic_refresh(deps, host, st, sleep_unless_stopped);
    });
}

void Application::register_link_handler() {
    auto self = program_path();
    if (!self) return;
    const auto icon = s_->app_data / "icons" / "tarnwick-tray.png";
    std::error_code ec;
    if (auto r = gui::register_link_handler(*self, fs::exists(icon, ec) ? icon : fs::path()); !r)
        app_log().warn("deep link: {}", r.error().to_string());
}

void Application::start_session_keeper() {
    account::KeeperDeps d;
    d.entries = std::make_shared<account::SessionEntries>([this] { return s_->credential_store(); });
    d.load_session = [] { return auth::load_session(); };
    d.current_access_token = [] { return auth::current_access_token(auth::AuthSettings::current()); };
    d.mint_session = [](const std::string& token) { return auth::refresh_session(auth::AuthSettings::current(), token); };
    d.write_session = [](const auth::Session& s) { return auth::write_session_locked(s, auth::AuthSettings::current()); };
    d.session_file = [] { return auth::session_path(); };
    d.needs_sign_in = [gate = s_->gate] { return gate->needs_sign_in(); };
    d.onboarding_complete = [this] { return s_->onboarding->is_complete(); };
    // The flag lives in the State, which outlives the keeper's thread.
    d.signed_in = std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &s_->signed_in);
    d.announce_signed_in = [this] { account::emit_auth_changed(s_->sign_in_deps(*this).auth, s_->host.get(), true); };
    d.show_signed_in_ui = [this] { s_->sign_in_deps(*this).show_signed_in_ui(); };
    d.nudge_registration = [this] {
        s_->workers.spawn("registration nudge", [this] { s_->sign_in_deps(*this).nudge_registration(); });
    };
    d.apply_signed_out_state = [this] { run_on_main([this] { apply_signed_out_state(); }); };
    d.wipe_local_auth = [this] { account::wipe_local_auth(s_->sign_in_deps(*this).auth, s_->host.get(), true); };
    d.account_service_configured = [gate = s_->gate] { return gate->check().account_service; };
    d.sleep = [](std::stop_token st, std::chrono::milliseconds ms) { return sleep_unless_stopped(st, ms); };
    // An end-to-end test may shorten the period to see a refresh happen.
    if (config::is_e2e_mode())
        if (const char* v = std::getenv("TARNWICK_E2E_SESSION_CHECK_S"); v != nullptr && std::atoi(v) > 0)
            d.period = std::chrono::seconds(std::atoi(v));
    s_->workers.spawn("session keeper", [d = std::move(d)](std::stop_token st) { account::run_session_keeper(d, st); });
}

void Application::reconcile_autostart() {
    s_->workers.spawn("autostart", [a = s_->autostart] { a->reconcile_at_launch(); });
}

void Application::start_update_notice() {
    if (config::is_e2e_mode()) return;
    s_->workers.spawn("update notice", [this](std::stop_token st) {
        static const auto log = log::get("tarnwick_lib::update_notice");
        if (!sleep_unless_stopped(st, std::chrono::seconds(7))) return;
        if (!s_->onboarding->is_complete()) {
            log.debug("update_notice: onboarding not done, skipping");
            return;
        }
        const auto recorded = update_notice::read_last_seen(s_->app_data);
        if (recorded && *recorded == kVersion) return;
        log.debug("update_notice: version changed, catching up on notices previous={} current={}",
                  recorded.value_or("<none>"), kVersion);
        // The version counts as seen once its notice reached a page; until a
        // window shows messages the notice waits, and a run that ends first
        // leaves it for the next one.
        auto seen = [folder = s_->app_data] { update_notice::record_last_seen_version(folder); };
        auto m = update_notice::compose(recorded);
        std::optional<messages::MessageCta> cta;
        if (m && m->cta_label) cta = messages::MessageCta{*m->cta_label, std::nullopt, m->cta_page, std::nullopt};
        if (!m || !s_->messages->post(m->text, std::string("update"), cta, std::nullopt, seen)) seen();
    });
}

namespace {
// A window that sits at another program's field: see-through, on top, out
// of the taskbar, never taking the keyboard.
WindowConfig field_helper_window(const std::string& label, const std::string& route, int width, int height) {
    WindowConfig c;
    c.label = label;
    c.route = route;
    c.title = kProductName;
    c.width = width;
    c.height = height;
    c.resizable = false;
    c.skip_taskbar = true;
    c.transparent = true;
    c.decorations = false;
    c.keep_above = true;
    c.focus = false;
    c.focusable = false;
    return c;
}

// The shared daemon client, for one call of the rewrite; given a kept
// proof, its requests trust the listener that proved to be the daemon while
// the same socket listens.
client::ClientResult<client::McpClient> inline_daemon(
    const client::DaemonClients& daemons, const std::shared_ptr<listener_proof::KeptProof>& proof = nullptr) {
    auto c = daemons.get();
    if (c && proof) c->keep_proof(proof);
    return c;
}
}  // namespace

void Application::start_inline_rewrite() {
    using namespace inline_rewrite;
    const auto ilog = log::get("tarnwick_lib::inline");
    // The caret overlay's windows, made on demand and never destroyed.
    OverlayDeps od;
    od.create_window = [this](const std::string& label) {
        if (!s_->caret_page) return false;
        auto make = [this, label] {
            s_->host->preload_window(field_helper_window(label, "/caret", kOverlayWidth, kOverlayHeight));
            return s_->host->has_window(label);
        };
        return g_main_context_is_owner(g_main_context_default()) ? make() : on_main_and_wait(make);
    };
    od.windows = [this]() -> WindowControl* { return s_->host ? s_->host->windows() : nullptr; };
    od.emit = [this](const std::string& event, const nlohmann::json& payload, const std::string& label) {
        if (s_->host) s_->host->emit(event, payload, label);
    };
    od.cancel_session = [this](std::uint64_t session) {
        if (s_->rewrites) s_->rewrites->cancel(session);
    };
    od.cue_start = [sounds = s_->sounds] { sounds->send({sfx::SfxCommand::Kind::LoadingStart}); };
    od.cue_finish = [sounds = s_->sounds](bool delivered) {
        sounds->send({sfx::SfxCommand::Kind::LoadingStop, delivered});
    };
    od.workers = &s_->workers;
    s_->caret = std::make_unique<CaretOverlay>(std::move(od));
    register_command(s_->commands, "caret_overlay_ready", [this](const nlohmann::json&, CommandContext& ctx) -> Result<nlohmann::json> {
        s_->caret->mark_ready(ctx.window_label);
        return nullptr;
    });
    register_command(s_->commands, "caret_overlay_cancel", [this](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const auto id = TW_TRY(args::integer(a, ctx, "sessionId"));
        if (id < 0) return fail("invalid args `sessionId` for command `caret_overlay_cancel`: expected a non-negative integer");
        s_->caret->cancel(static_cast<std::uint64_t>(id));
        return nullptr;
    });

    SessionServices sv;
    // Every daemon call of the rewrite shares one kept listener proof.
    const auto proof = s_->inline_proof;
    const auto port = s_->daemons;
    sv.wait_daemon_ready = [proof, port](std::chrono::milliseconds d) {
        if (auto c = inline_daemon(*port, proof)) (void)client::wait_until_ready(*c, d);
    };
    sv.read_field = [proof, port](bool local, bool cached) -> client::ClientResult<client::InlineRead> {
        auto c = inline_daemon(*port, proof);
        if (!c) return std::unexpected(c.error());
        return client::read_inline_field(*c, local, cached);
    };
    sv.fast_read = [proof, port]() -> client::ClientResult<client::InlineRead> {
        auto c = inline_daemon(*port, proof);
        if (!c) return std::unexpected(c.error());
        auto r = c->post_json(api::routes::post_inline_read_fast, nlohmann::json::object(), std::chrono::seconds(15));
        if (!r) return std::unexpected(r.error());
        return client::read_inline_read(*r);
    };
    sv.daemon_post = [proof, port](const api::Route& route, const nlohmann::json& body) -> client::ClientResult<nlohmann::json> {
        auto c = inline_daemon(*port, proof);
        if (!c) return std::unexpected(c.error());
        return c->post_json(route, body, std::chrono::seconds(15));
    };
    sv.restore_dictation_target = [proof, port]() -> client::ClientResult<client::DictationFocus> {
        auto c = inline_daemon(*port, proof);
        if (!c) return std::unexpected(c.error());
        return client::focus_dictation_target(*c);
    };
    bind_target_release(sv, s_->workers, [proof, port] { return inline_daemon(*port, proof); });
    sv.onboarding_complete = [this] { return s_->onboarding->is_complete(); };
    sv.tutorial_active = [this] { return s_->onboarding->tutorial_active.load(); };
    // Asked at every press: a sign-in or sign-out since the start counts.
    sv.signed_in = [this] { return !s_->gate->needs_sign_in(); };
    sv.show_sign_in = [this] {
        run_on_main([this] {
            if (s_->gate->needs_sign_in()) apply_signed_out_state();
            else show_companion();
        });
    };
    sv.e2e_mode = [] { return config::is_e2e_mode(); };
    sv.rewrite_key = [keys = s_->keys] { return std::optional<std::uint8_t>(keys->effective_modifier_key()); };
    sv.tap_instant = [this](std::uint64_t session) -> std::optional<std::chrono::steady_clock::time_point> {
        return s_->gestures ? s_->gestures->tap_instant(session) : std::nullopt;
    };
    sv.dictation_recording = [this] { return s_->dictation_engine && s_->dictation_engine->recording(); };
    sv.notice = [hub = s_->messages](const std::string& text, const std::string& source) { hub->post(text, source); };
    sv.labelled_message = [hub = s_->messages](const std::string& label, const std::string& text) { hub->post(text, label); };
    sv.emit = [this](const std::string& event, const nlohmann::json& payload) { s_->host->emit(event, payload); };
    // The edit pad's own runs report their steps to the pad alone.
    sv.edit_progress = [this](std::uint64_t generation, const std::string& stage, std::optional<std::string> scope) {
        if (s_->host)
            s_->host->emit("tarnwick:edit-progress",
                           {{"generation", generation}, {"stage", stage}, {"scope", scope ? nlohmann::json(*scope) : nullptr}},
                           edit_mode::kPadLabel);
    };
    sv.edit_closed_recently = [this] { return s_->edit && s_->edit->closed_recently(std::chrono::milliseconds(1500)); };
    sv.analytics = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
    sv.exception = [this](const std::string& name, const std::string& message, const nlohmann::json& props) {
        sidecar::capture_exception([this](const std::string& e, const nlohmann::json& p) { record_event(e, p); }, name,
                                   message, props);
    };
    sv.quib_shield_clicks = [this]() -> std::uint64_t { return s_->quib ? s_->quib->shield_clicks() : 0; };
    sv.record_use = [this](const std::string& app, std::optional<std::string> domain, const std::string& mode) {
        client::record_inline_rewrite(s_->workers, s_->daemons, app, std::move(domain), mode);
    };
    sv.record_voice_samples = [this](const client::FocusedField& field) {
        s_->workers.spawn("chat voice samples", [this, field, settings = s_->settings_source] {
            if (auto cfg = settings->load())
                (void)voice_samples::record_voice_sample(field, *cfg, s_->model_side->successions(),
                                                         std::chrono::system_clock::now());
        });
    };
    sv.show_overlay = [this](std::uint64_t session, const CaretAnchor& anchor, const std::string& status) {
        s_->caret->show(session, anchor, status);
    };
    sv.fade_overlay = [this](std::uint64_t session, bool delivered) { s_->caret->fade_out(session, delivered); };
    sv.dismiss_quib = [this] {
        if (s_->quib) s_->quib->dismiss_pending(false);
    };
    sv.follow_overlay = [this, proof, port](std::uint64_t session, std::uint64_t target) {
        s_->workers.spawn("caret overlay follow", [this, proof, port, session, target](std::stop_token stop) {
            s_->caret->follow(session, target, [proof, port](std::uint64_t t) -> client::ClientResult<client::TargetFrame> {
                auto c = inline_daemon(*port, proof);
                if (!c) return std::unexpected(c.error());
                return client::fetch_target_frame(*c, t);
            }, stop);
        });
    };
    // A press outside any text field opens the companion chat (with the
    // selection, kept private for a window the capture excludes); a press in
    // our own window puts it back at its edge, peeking.
    sv.open_chat = [this](std::optional<std::string> attachment, bool capture_excluded, const std::string& trigger) {
        if (s_->panel) s_->panel->open_chat(attachment, capture_excluded, trigger);
    };
    sv.close_chat = [this] {
        if (!s_->panel) return;
        if (auto r = s_->panel->apply_state("peek"); !r)
            log::get("tarnwick_lib::inline").warn("inline rewrite: toggle close failed: {}", r.error().message());
    };
    sv.key_gesture = [this](const KeyEvent& e, const PollInputs& in) {
        return s_->gestures && s_->gestures->on_gesture(e, in);
    };
    sv.owner = [] {
        auto session = auth::load_session();
        return session ? session->user_id : std::string();
    };
    sv.app_version = kVersion;
    sv.capture_trace = [this, proof, port](rewrite::RewriteRecord record, bool capture_excluded) {
        auto text = rewrite::trace_capture_text(std::move(record), config::is_e2e_mode(), capture_excluded);
        if (!text) return;
        if (auto c = inline_daemon(*port, proof)) rewrite::post_trace_record(s_->workers, *c, std::move(*text));
    };
    sv.app_data = s_->app_data;
    sv.notices.app_data = s_->app_data;
    sv.notices.onboarding_complete = sv.onboarding_complete;
    sv.notices.tutorial_active = sv.tutorial_active;
    sv.notices.dictation_enabled = [d = s_->dictation] { return d->enabled(); };
    sv.notices.dictation_key = [d = s_->dictation] { return d->trigger_key(); };
    sv.notices.rewrite_key = sv.rewrite_key;
    sv.notices.message = [hub = s_->messages](const std::string& text) { hub->post(text, "inline"); };
    sv.notices.analytics = sv.analytics;
    sv.notices.attempt_id = [this] { return s_->onboarding->get().attempt_id; };
    sv.notices.rewrite_total = [folder = s_->app_data, hub = s_->messages](std::uint32_t total) {
        onboarding::maybe_ask_profile(folder, total, [hub](const std::string& text) { hub->post(text, "team"); });
    };
    if (auto cfg = s_->settings_source->load()) sv.service_domain = errors::domain_of(cfg->account_service_base_url);
    // The model side (gui/rewrite): the context fetches started before the
    // read, the orchestrator and the delivery into the field.
    {
        auto md = model_side_deps(s_->workers, s_->data_folder,
                                  [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); });
        if (config::is_e2e_mode()) md.services.test_prompts = &s_->test_prompts;
        md.services.learn_explicit = [this](const client::FocusedField& field, std::string record, std::string final_text) {
            s_->workers.spawn("inline style learn", [this, field, record = std::move(record),
                                                     final_text = std::move(final_text)] {
                auto in = learner_input();
                if (!in) return;
                in->surface = rewrite::surface_label(field);
                in->scope_keys = ::tarnwick::style::scope_keys(rewrite::url_domain(field.url), field.app);
                in->evidence = record;
                in->final_text = final_text;
                in->multi_round = false;
                s_->learner->learn_style(std::move(*in));
            });
        };
        s_->model_side = std::make_unique<rewrite::ModelSide>(std::move(md));
    }
    start_succession_learning();
    sv.prewarm_model = [this] {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (s_->llm_prewarm.claim(now))
            s_->workers.spawn("inline model prewarm", [this] {
                if (auto cfg = s_->settings_source->load())
                    rewrite::prewarm_model_connection(s_->model_side->llm_cache(), *cfg);
            });
    };
    sv.has_model = [settings = s_->settings_source] {
        auto cfg = settings->load();
        return cfg && cfg->llm_api_key.has_value();
    };
    sv.model_blocked = [gate = s_->gate] { return gate->blocked_reason(); };
    ModelSideBinding mb;
    mb.daemon = [proof, port] { return inline_daemon(*port, proof); };
    mb.config = s_->settings_source->reader();
    mb.caret_status = [this](std::uint64_t session, const std::string& text) { s_->caret->set_status(session, text); };
    mb.delivered = [this](const ModelCall& call) {
        s_->usage->record(call.edit_instruction ? usage_stats::UsageKind::Edit : usage_stats::UsageKind::Rewrite);
    };
    bind_model_side(sv, *s_->model_side, std::move(mb));
    s_->rewrites = std::make_unique<RewriteSessions>(std::move(sv), s_->workers);
    // The first overlay window, made by the main loop once it runs.
    run_on_main([this] { s_->caret->prewarm(); });

    // The rewrite key: a tap of the chosen modifier, sampled every 16 ms.
    auto inputs = [this] {
        PollInputs in;
        in.inline_key = static_cast<ModifierKey>(s_->keys->effective_modifier_key());
        in.inline_enabled = s_->keys->modifier_enabled.load();
        in.tutorial_active = s_->onboarding->tutorial_active.load();
        // With dictation on, a hold of the rewrite key listens for a spoken
        // instruction (unless the dictation key is that same key).
        in.voice_enabled = s_->dictation->enabled();
        in.dictation_key = static_cast<ModifierKey>(s_->dictation->trigger_key());
        in.recorder_running = s_->recording->recording.load();
        in.recorder_settling = s_->recording->ended.load();
        return in;
    };
    s_->workers.spawn("inline-rewrite-key-poll", [this, inputs](std::stop_token stop) {
        auto desktop = desktop_services();
        if (!desktop || !desktop->input) {
            log::get("tarnwick_lib::inline").warn("the rewrite key is off: this desktop session gives no key state");
            return;
        }
        InputKeySource keys(desktop->input);
        run_modifier_poll(
            stop, keys, inputs, [this] { s_->recording->ended = false; },
            [this, inputs](const KeyEvent& e) { s_->rewrites->on_key_event(e, inputs()); });
    });
    ilog.info("registered inline rewrite shortcuts: configurable modifier-key poll");
}

void Application::start_field_quib() {
    using namespace field_quib;
    const auto qlog = log::get("tarnwick_lib::field_quib");
    if (!s_->quib_page) {
        qlog.info("field quib: the front-end has no quib page; the quib is off");
        return;
    }
    QuibDeps d;
    d.windows = [this]() -> WindowControl* { return s_->host ? s_->host->windows() : nullptr; };
    d.emit = [this](const std::string& event, const nlohmann::json& payload) {
        if (s_->host) s_->host->emit(event, payload, kWindowLabel);
    };
    d.analytics = [this](const std::string& name) { record_event(name, nlohmann::json::object()); };
    d.onboarding_complete = [this] { return s_->onboarding->is_complete(); };
    d.model_access = [this] { return !s_->gate->needs_sign_in(); };
    d.rewrite_running = [this] { return s_->rewrites && s_->rewrites->active(); };
    d.edit_open = [this] { return s_->edit && s_->edit->is_open(); };
    // The loop keeps its daemon client, with the listener's proof, until a
    // probe fails.
    d.probe = [kept = std::make_shared<std::optional<client::McpClient>>(), port = s_->daemons]() -> Result<nlohmann::json> {
        if (!*kept) {
            auto c = TW_TRY(client::to_result(inline_daemon(*port)));
            c.keep_proof();
            *kept = std::move(c);
        }
        auto r = client::to_result((*kept)->post_json(api::routes::post_inline_focus_frame, {{"identity", true}}));
        if (!r) kept->reset();
        return r;
    };
    d.idle_for = [this]() -> std::optional<std::chrono::milliseconds> {
        auto s = desktop_services();
        if (!s || !s->input) return std::nullopt;
        auto last = s->input->last_input_tick();
        if (!last) return std::nullopt;
        return std::chrono::milliseconds(platform::ticks_since(*last, s->input->tick_count()));
    };
    d.hand_over = [this](QuibPress press, std::int32_t pid) { quib_press(press, pid); };
    d.workers = &s_->workers;
    s_->quib = std::make_unique<FieldQuib>(std::move(d));

    // The window: see-through, on top, never taking the keyboard.
    run_on_main([this] {
        s_->host->preload_window(field_helper_window(kWindowLabel, "/caret-quib", kQuibWidth, kQuibHeight));
        if (!s_->host->has_window(kWindowLabel))
            log::get("tarnwick_lib::field_quib").warn("field quib: window create failed: the window could not be made");
        install_focus_hook();
    });

    auto& cmds = s_->commands;
    auto quib = [this] { return s_->quib.get(); };
    register_command(cmds, "field_quib_ready", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        quib()->mark_ready();
        return nullptr;
    });
    for (auto [name, press] : {std::pair{"field_quib_clicked", QuibPress::Tap}, std::pair{"field_quib_held", QuibPress::Hold},
                               std::pair{"field_quib_pen_clicked", QuibPress::Pen}})
        register_command(cmds, name, [quib, press](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
            quib()->handle_press(press);
            return nullptr;
        });
    register_command(cmds, "field_quib_hover", [quib](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        quib()->set_hover(TW_TRY(args::boolean(a, ctx, "hovering")));
        return nullptr;
    });
    register_command(cmds, "field_quib_set_menu_open", [quib](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        if (TW_TRY(args::boolean(a, ctx, "open"))) quib()->set_hover(false);
        return nullptr;
    });
    // The menu's entries carry no icons on this desktop.
    register_command(cmds, "quib_menu_icon", [](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        (void)TW_TRY(args::text(a, ctx, "kind"));
        return nullptr;
    });
    register_command(cmds, "field_quib_snooze", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        quib()->snooze();
        return nullptr;
    });
    register_command(cmds, "field_quib_dismiss", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        quib()->dismiss();
        return nullptr;
    });
    register_command(cmds, "set_field_quib_enabled", [quib](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        quib()->set_enabled(TW_TRY(args::boolean(a, ctx, "enabled")));
        return nullptr;
    });
    register_command(cmds, "get_field_quib_enabled", [quib](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        return quib()->enabled();
    });

    s_->workers.spawn("field quib tracker", [this](std::stop_token stop) { s_->quib->track(stop); });
}

// Focus changes wake the quib's loop at once; without them it looks every
// few hundred milliseconds.
void Application::install_focus_hook() {
    auto w = platform::linux_backend::listen_for_focus_changes([this] {
        if (s_->quib) s_->quib->wake();
    });
    if (!w) {
        log::get("tarnwick_lib::field_quib").warn("field quib: focus hook install failed — polling only ({})", w.error().message());
        return;
    }
    s_->focus_events = std::move(*w);
}

// A press on the quib: a tap as a tap of the rewrite key (a second one
// within 450 ms opens the edit pad), a hold or the pen as a hold.
void Application::quib_press(field_quib::QuibPress press, std::int32_t pid) {
    if (!s_->gestures) return;
    if (press != field_quib::QuibPress::Tap) {
        s_->gestures->handle_hold("field_quib");
        return;
    }
    s_->gestures->handle_tap("field_quib", [this, pid](const std::shared_ptr<inline_rewrite::TapToken>& token) {
        start_quib_rewrite(pid, token);
    });
}

// The click went to the quib's window, which never takes the keyboard, but
// the rewrite reads and writes the focused field: it starts only once the
// field the quib stood beside holds the focus again, and not when a second
// tap superseded this one meanwhile.
void Application::start_quib_rewrite(std::int32_t pid, std::shared_ptr<inline_rewrite::TapToken> token) {
    s_->quib->quib_run_started();
    const bool started = s_->workers.spawn("field quib tap", [this, pid, token](std::stop_token stop) {
        const auto qlog = log::get("tarnwick_lib::field_quib");
        const auto focused_pid = [daemons = s_->daemons]() -> std::int32_t {
            auto c = inline_daemon(*daemons);
            if (!c) return 0;
            auto f = c->post_json(api::routes::post_inline_focus_frame, {{"identity", true}}, std::chrono::seconds(2));
            return f ? api::read_focus_frame(*f).pid : 0;
        };
        const auto outcome =
            field_quib::wait_for_refocus(focused_pid, pid, [token] { return token && token->superseded(); }, stop);
        if (outcome == field_quib::Refocus::Superseded) {
            qlog.info("field quib: the tap was superseded by a second one — no rewrite");
        } else if (outcome == field_quib::Refocus::NotRefocused) {
            qlog.info("field quib: the field did not hold the focus again — no rewrite");
        } else if (auto slot = s_->rewrites->acquire()) {
            if (!token || token->attach(slot->number())) (void)s_->rewrites->run_session("field_quib", std::move(*slot));
        } else {
            qlog.info("field quib: skip the press — a rewrite is already running");
        }
        s_->quib->quib_run_ended();
    });
    if (!started) s_->quib->quib_run_ended();
}

// The gestures of the rewrite key and the quib, over the rewrite sessions
// and the edit pad.
void Application::start_key_gestures() {
    using namespace inline_rewrite;
    GestureDeps g;
    g.onboarding_complete = [this] { return s_->onboarding->is_complete(); };
    g.edit_open = [this] { return s_->edit && s_->edit->is_open(); };
    g.open_edit = [this](const std::string& trigger) {
        if (s_->edit) s_->edit->open(trigger);
        else log::get("tarnwick_lib::inline").info("inline: edit mode asked by {} — the edit pad has no page", trigger);
    };
    g.close_edit = [this](const std::string& reason) {
        if (s_->edit) s_->edit->close(reason);
    };
    g.edit_tap_as_enter = [this] {
        if (s_->edit) s_->edit->tap_as_enter();
    };
    g.trigger_rewrite = [this](const std::string& trigger, const std::shared_ptr<TapToken>& token) {
        if (auto n = s_->rewrites->handle_tap(trigger)) (void)token->attach(*n);
    };
    g.plain_rewrite = [this](const std::string& trigger) { (void)s_->rewrites->handle_tap(trigger); };
    g.cancel_session = [this](std::uint64_t n) { (void)s_->rewrites->cancel(n); };
    // With dictation on, a hold of the key listens for a spoken instruction:
    // for the field (a rewrite with it) or, while the pad is open, for the pad.
    // Dictation routes the words by the pad it finds open when it starts.
    g.voice_hold = [this](bool) {
        auto engine = s_->dictation_engine;
        if (!engine || engine->recording() || (s_->rewrites && s_->rewrites->active())) return;
        engine->begin_voice_hold(true);
    };
    g.key_held = [this](ModifierKey key) {
        const auto desktop = desktop_services();
        if (!desktop || !desktop->input) return true;
        const std::uint16_t vk = modifier_virtual_key(key);
        const auto down = desktop->input->keys_down(std::span<const std::uint16_t>(&vk, 1));
        return !down.empty() && down[0];
    };
    g.voice_or_rewrite_active = [this] {
        return (s_->dictation_engine && s_->dictation_engine->recording()) || (s_->rewrites && s_->rewrites->active());
    };
    g.voice_key_released = [this] {
        if (auto engine = s_->dictation_engine)
            s_->workers.spawn("dictation voice release", [engine] { engine->end_voice_hold(); });
    };
    g.cancel_voice = [this](const std::string& reason) {
        if (auto engine = s_->dictation_engine) engine->cancel_hold(reason);
    };
    g.workers = &s_->workers;
    s_->gestures = std::make_unique<KeyGestures>(std::move(g));
}

void Application::start_edit_mode() {
    using namespace edit_mode;
    if (!s_->edit_page) return;
    EditDeps d;
    d.windows = [this]() -> WindowControl* { return s_->host ? s_->host->windows() : nullptr; };
    d.create_window = [this] {
        auto make = [this] {
            auto c = field_helper_window(kPadLabel, "/caret-edit", kPadWidth, kPadHeight);
            c.title = "Tarnwick Edit";
            c.focusable = true;  // the user types the instruction here
            s_->host->preload_window(c);
            return s_->host->has_window(kPadLabel);
        };
        return g_main_context_is_owner(g_main_context_default()) ? make() : on_main_and_wait(make);
    };
    d.emit = [this](const std::string& label, const std::string& event, const nlohmann::json& payload) {
        if (s_->host) s_->host->emit(event, payload, label);
    };
    d.window_visible = [this](const std::string& label) {
        return on_main_and_wait([this, label] { return s_->host->window_visible(label).value_or(false); });
    };
    d.read_field = [port = s_->daemons]() -> client::ClientResult<client::InlineRead> {
        auto c = inline_daemon(*port);
        if (!c) return std::unexpected(c.error());
        return client::read_inline_field(*c, true, false);
    };
    d.release_target = [this](std::uint64_t target) {
        if (auto c = inline_daemon(*s_->daemons))
            s_->workers.spawn("inline target release", [c = *c, target] { (void)client::release_inline_target(c, target); });
    };
    d.read_focus = [port = s_->daemons]() -> client::ClientResult<client::FocusedField> {
        auto c = inline_daemon(*port);
        if (!c) return std::unexpected(c.error());
        return client::fetch_focused_field(*c);
    };
    d.target_frame = [port = s_->daemons](std::uint64_t target) -> client::ClientResult<client::TargetFrame> {
        auto c = inline_daemon(*port);
        if (!c) return std::unexpected(c.error());
        return client::fetch_target_frame(*c, target);
    };
    d.focus_frame = [port = s_->daemons](std::int32_t pid) -> client::ClientResult<FieldGeometry> {
        auto c = inline_daemon(*port);
        if (!c) return std::unexpected(c.error());
        auto f = c->post_json(api::routes::post_inline_focus_frame, {{"pid", pid}}, std::chrono::seconds(15));
        if (!f) return std::unexpected(f.error());
        const auto frame = api::read_focus_frame(*f);
        const auto rect = [](const auto& r) -> std::optional<client::FieldRect> {
            if (!r) return std::nullopt;
            return client::FieldRect{r->x, r->y, r->w, r->h};
        };
        return FieldGeometry{rect(frame.elem_rect), rect(frame.caret_rect)};
    };
    d.cancel_by_pid = [this](std::int32_t pid) { return s_->rewrites && s_->rewrites->cancel_by_pid(pid); };
    d.window_pid = [](NativeWindow w) { return on_main_and_wait([w] { return x11::window_pid(w); }); };
    d.window_of_pid = [](std::int32_t pid) { return on_main_and_wait([pid] { return x11::window_of_pid(pid); }); };
    d.pad_counts = [this](const client::InlineRead& read) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        int corrections = 0;
        rewrite::Successions* succ = s_->model_side ? &s_->model_side->successions() : nullptr;
        const std::string block = succ ? succ->corrections_block(read.field, std::nullopt, now) : "";
        for (std::string_view rest = block; !rest.empty();) {
            const auto nl = rest.find('\n');
            const auto line = rest.substr(0, nl);
            if (line.starts_with("- \"")) ++corrections;
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        const int prior = succ ? static_cast<int>(succ->prior_attempts_for_field(read.field, read.field.value).size()) : 0;
        return std::pair<int, int>{corrections, prior};
    };
    // A failure's sentence, as the rewrite shows its own.
    const auto failure_sentence = [keys = s_->keys, settings = s_->settings_source](const inline_rewrite::SessionError& e) {
        std::string domain;
        if (auto cfg = settings->load()) domain = errors::domain_of(cfg->account_service_base_url);
        return inline_rewrite::failure_message(
            e, inline_rewrite::rewrite_key_label(static_cast<std::uint8_t>(keys->effective_modifier_key())), domain);
    };
    d.run_edit = [this, failure_sentence](const inline_rewrite::EditRequest& req) -> EditOutcome {
        const std::int32_t pid = req.pid > 0 ? req.pid : req.frontmost_pid;
        auto slot = s_->rewrites ? s_->rewrites->acquire(static_cast<std::uint32_t>(std::max(pid, 0))) : std::nullopt;
        if (!slot) return {true, "Another rewrite is still running — try again in a moment."};
        auto error = s_->rewrites->run_session("edit_mode", std::move(*slot), req);
        if (!error) return {};
        const auto text = failure_sentence(*error);
        return {true, text.empty() ? std::nullopt : std::optional(text)};
    };
    d.cue_start = [sounds = s_->sounds] { sounds->send({sfx::SfxCommand::Kind::LoadingStart}); };
    d.cue_finish = [sounds = s_->sounds](bool delivered) {
        sounds->send({sfx::SfxCommand::Kind::LoadingStop, delivered});
    };
    d.failure_text = [failure_sentence](const client::ClientError& e) {
        return failure_sentence(inline_rewrite::SessionError::from_client(e));
    };
    d.notify = [hub = s_->messages](const std::string& text) { hub->post(text, "inline"); };
    d.analytics = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
    d.own_pid = static_cast<std::int32_t>(::getpid());
    d.workers = &s_->workers;
    s_->edit = std::make_unique<EditMode>(std::move(d));

    auto& cmds = s_->commands;
    register_command(cmds, "edit_mode_ready", [this](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> {
        s_->edit->mark_page_ready();
        return nullptr;
    });
    // The pad has no tank window in this program (no /caret-tank page), so
    // no tank record ever waits for its page: the ready call finds none.
    register_command(cmds, "edit_tank_ready",
                     [](const nlohmann::json&, CommandContext&) -> Result<nlohmann::json> { return nullptr; });
    register_command(cmds, "edit_mode_set_content_height", [this](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        s_->edit->set_content_height(TW_TRY(args::number(a, ctx, "height")));
        return nullptr;
    });
    register_command(cmds, "edit_mode_set_glass_appearance", [this](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        s_->edit->set_glass_appearance(TW_TRY(args::boolean(a, ctx, "dark")));
        return nullptr;
    });
    register_command(cmds, "edit_mode_submit", [this](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
        const auto instruction = TW_TRY(args::text(a, ctx, "instruction"));
        std::string source = "typed";
        if (auto it = a.find("source"); it != a.end() && it->is_string() &&
                                        (it->get<std::string>() == "button" || it->get<std::string>() == "key_tap"))
            source = it->get<std::string>();
        return s_->edit->submit(instruction, source);
    });
    register_command(cmds, "edit_mode_close", [this](const nlohmann::json& a, CommandContext&) -> Result<nlohmann::json> {
        std::string reason;
        if (auto it = a.find("reason"); it != a.end() && it->is_string()) reason = it->get<std::string>();
        s_->edit->close(edit_mode::page_close_reason(reason));
        return nullptr;
    });
}


// The learning half of the rewrite: a finished series of two or more
// attempts is recorded as an exchange and learned from; at start-up a
// series an earlier run left open is recovered.
void Application::start_succession_learning() {
    const auto ilog = log::get("tarnwick_lib::inline");
    s_->learner = std::make_unique<rewrite::StyleLearner>(s_->workers);
    s_->model_side->successions().set_on_finished([this](rewrite::PersistedSuccession s) {
        if (s.attempts.size() < 2) {
            log::get("tarnwick_lib::inline").debug("inline succession: <2 attempts — no durable style signal, skipping learner");
            return;
        }
        s_->workers.spawn("inline succession learn", [this, s = std::move(s)] {
            if (auto c = inline_daemon(*s_->daemons)) {
                const auto turns = rewrite::transcript_turns(s);
                if (!turns.empty())
                    if (auto r = client::record_inline_exchange(*c, turns, rewrite::transcript_thread_id(s)); !r)
                        log::get("tarnwick_lib::inline").debug("inline succession transcript: record failed: {}", r.error().message);
            }
            learn_from_series(s);
        });
    });

    // The spool an earlier run left goes aside; its corrections come back
    // now, the series themselves a little later.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    (void)rewrite::snapshot_spool(s_->data_folder, now_ms);
    s_->model_side->successions().restore_corrections(
        rewrite::recovered_corrections(rewrite::list_succession_recovery_files(s_->data_folder)));
    // The daemon may still be on its way (an earlier daemon can hold the
    // port for a while after a crash), so files it could not take are tried
    // again for a few minutes before they wait for the next start.
    s_->workers.spawn("inline succession recovery", [this](std::stop_token stop) {
        rewrite::RecoveryDeps d;
        d.daemon = [daemons = s_->daemons]() -> std::optional<client::McpClient> {
            auto c = inline_daemon(*daemons);
            return c ? std::optional(*c) : std::nullopt;
        };
        d.start_learner = [this](rewrite::PersistedSuccession s) {
            s_->workers.spawn("inline succession learn", [this, s = std::move(s)] { learn_from_series(s); });
        };
        const auto ready = [&d] {
            auto c = d.daemon();
            return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
        };
        rewrite::run_succession_recovery(s_->data_folder, d, ready, stop);
    });
    ilog.debug("inline succession: learning ready");
}

// The learner's model and daemon for one run; none (logged) when either
// cannot be had.
std::optional<rewrite::StyleLearnInput> Application::learner_input() {
    const auto ilog = log::get("tarnwick_lib::inline");
    auto cfg = s_->settings_source->load();
    if (!cfg) {
        ilog.warn("inline succession-learn: config load failed: {}", cfg.error().to_string());
        return std::nullopt;
    }
    if (!cfg->llm_api_key) {
        ilog.warn("inline succession-learn: no LLM API key configured");
        return std::nullopt;
    }
    auto provider = s_->model_side->llm_cache().client_from_cache(*cfg->llm_api_key, *cfg);
    if (!provider) {
        ilog.warn("inline succession-learn: client init failed: {}", provider.error().message());
        return std::nullopt;
    }
    auto daemon = s_->daemons->for_port(cfg->mcp_port);
    if (!daemon) {
        ilog.warn("inline succession-learn: mcp connect failed: {}", daemon.error().message);
        return std::nullopt;
    }
    rewrite::StyleLearnInput in;
    in.client = *daemon;
    in.complete = [provider = *provider, model = cfg->llm_model](const std::string& prompt,
                                                                  std::uint32_t max_tokens) -> Result<std::string> {
        auto r = TW_TRY(::tarnwick::llm::complete_streamed(provider, model, prompt, std::string("low"), max_tokens));
        return r.text;
    };
    in.content_filter = [](const Error& e) { return ::tarnwick::llm::is_content_filter_error(e); };
    return in;
}

// Runs the style learner on a finished series to its end.
void Application::learn_from_series(const rewrite::PersistedSuccession& s) {
    if (s.attempts.empty()) return;
    auto in = learner_input();
    if (!in) return;
    log::get("tarnwick_lib::inline")
        .info("inline succession-learn: learning from {} attempt(s), surface={}", s.attempts.size(), s.rule_label);
    in->surface = s.rule_label;
    in->scope_keys = ::tarnwick::style::scope_keys(s.domain.value_or(""), s.app);
    in->evidence = rewrite::learner_evidence(s.attempts, s.context);
    in->final_text = s.attempts.back().output;
    in->multi_round = true;
    s_->learner->learn_style(std::move(*in));
}

void Application::register_fallback_chord() {
    // A press asks for an inline rewrite, unless the pages switched the
    // chord off; the program starts without it when the desktop refuses it.
    s_->chord = std::make_shared<FallbackChord>(make_x11_global_shortcuts(), [this] {
        if (!s_->keys->chord_enabled || !s_->rewrites) return;
        // With the edit pad open the chord is the pad's Enter: it sends the
        // instruction typed there (or closes an empty pad).
        if (s_->edit && s_->edit->is_open()) {
            log::get("tarnwick_lib::inline").info("inline chord: edit mode open — acting as Enter (send or close)");
            s_->edit->tap_as_enter();
            return;
        }
        // On X the desktop-wide chord holds the keyboard until its keys are
        // up, and the program in front sees its focus leave meanwhile: the
        // rewrite reads the field once the chord's keys are released.
        s_->workers.spawn("inline chord", [this](std::stop_token stop) {
            if (auto desktop = desktop_services(); desktop && desktop->input) {
                const auto keys = inline_rewrite::chord_release_keys(s_->chord ? s_->chord->current() : ShortcutChord{});
                const auto down = [input = desktop->input](const std::vector<std::uint16_t>& k) { return input->keys_down(k); };
                if (!inline_rewrite::wait_for_chord_release(down, keys, stop)) return;
            }
            s_->rewrites->trigger("shortcut_chord");
        });
    });
    if (auto r = s_->chord->register_chord(s_->chord->current()); !r) {
        app_log().warn("failed to register inline rewrite shortcuts: {}", r.error().message());
    } else {
        log::get("tarnwick_lib::inline").info("registered inline rewrite shortcut: configurable fallback chord");
    }
}

namespace {

// The local transcription stand-in of an end-to-end run: its port, given by
// the harness (TARNWICK_E2E_REALTIME_PORT) in test mode only.
std::uint16_t realtime_test_port() {
    if (!config::is_e2e_mode()) return 0;
    const char* v = std::getenv("TARNWICK_E2E_REALTIME_PORT");
    if (!v) return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return end && *end == '\0' && n > 0 && n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

Result<client::McpClient> dictation_daemon(const client::DaemonClients& daemons) {
    auto c = daemons.get();
    if (!c) return fail(c.error().message);
    return std::move(*c);
}

}  // namespace

void Application::start_dictation() {
    using namespace transcription;
    // A dictation that reached its field (pasted, or handed on as a spoken
    // instruction) is a voice note, here and in the daemon's counts.
    const auto count_voice_note = [this] {
        s_->usage->record(usage_stats::UsageKind::VoiceNote);
        client::record_voice_note(s_->workers, s_->daemons);
    };
    s_->vocab = std::make_shared<vocab::VocabCache>([port = s_->daemons](std::chrono::milliseconds budget)
                                                        -> Result<std::pair<nlohmann::json, nlohmann::json>> {
        auto c = TW_TRY(dictation_daemon(*port));
        const auto half = budget / 2;
        auto people = c.get_json(api::routes::get_wiki_list, {{"limit", "10"}, {"type", "person"}}, half);
        if (!people) return fail(people.error().message);
        auto projects = c.get_json(api::routes::get_wiki_list, {{"limit", "10"}, {"type", "project"}}, half);
        if (!projects) return fail(projects.error().message);
        return std::make_pair(std::move(*people), std::move(*projects));
    });
    DictationDeps d;
    d.emit = [this](const std::string& event, const nlohmann::json& payload) {
        if (s_->host) s_->host->emit(event, payload);
    };
    d.notice = [this](const std::string& text) { messages::emit_message(s_->host.get(), text, std::string("dictation")); };
    d.analytics = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
    d.play_cue = [sounds = s_->sounds](const std::string& cue) {
        sounds->send({sfx::SfxCommand::Kind::Cue, false, 1.0f,
                      cue == "ready" ? sfx::Sound::DictationStart : sfx::Sound::DictationRelease});
    };
    // Dictation needs the transcription service: the test stand-in, or the
    // gateway of the settings with its credential.
    d.blocked_reason = [gate = s_->gate, settings = s_->settings_source]() -> std::optional<std::string> {
        if (realtime_test_port() != 0) return std::nullopt;
        auto cfg = settings->load();
        if (!cfg) return "the settings cannot be read: " + cfg.error().message();
        if (config::service_base_url(*cfg).empty())
            return std::string("no transcription service is configured. Set gateway_base_url in ") +
                   config::config_path().string() + ".";
        if (!cfg->account_service_base_url.empty()) return gate->blocked_reason();
        return std::nullopt;
    };
    d.focus_target = [port = s_->daemons]() -> Result<DictationTarget> {
        auto c = TW_TRY(dictation_daemon(*port));
        auto f = client::focus_dictation_target(c);
        if (!f) return fail(f.error().message);
        DictationTarget t;
        t.app = f->field.app;
        t.role = f->field.role;
        t.subrole = f->subrole;
        t.pid = f->field.pid;
        t.frontmost_pid = f->field.frontmost_pid;
        t.token = f->dictation_target_token;
        return t;
    };
    d.foreground_info = [port = s_->daemons]() -> Result<nlohmann::json> {
        auto c = TW_TRY(dictation_daemon(*port));
        auto r = c.get_json(api::routes::get_capture_foreground_info);
        if (!r) return fail(r.error().message);
        return std::move(*r);
    };
    d.paste = [port = s_->daemons, count_voice_note](const std::string& text,
                                                            const std::string& token) -> Result<void> {
        auto c = TW_TRY(dictation_daemon(*port));
        auto r = c.post_json(api::routes::post_inline_paste_dictation, {{"text", text}, {"target_token", token}},
                             std::chrono::seconds(15));
        if (!r) return fail(r.error().message);
        count_voice_note();
        return {};
    };
    d.is_password = [](const DictationTarget& t) { return text::is_password_field(t.role, t.subrole); };
    d.is_text_entry = [](const DictationTarget& t) { return inline_rewrite::is_text_entry_role(t.role, t.app, ""); };
    d.is_google_docs = [](const std::string& url, const std::string& title) {
        return inline_rewrite::is_google_docs_target(url, title);
    };
    d.vocabulary = [vocab = s_->vocab] { return vocab->names(); };
    d.open_chat = [this](const std::string& text) {
        if (s_->panel) s_->panel->open_chat_prefill(text, "fn_voice_chat");
    };
    d.trigger_rewrite = [this](const std::string& trigger) {
        if (s_->rewrites) s_->rewrites->trigger(trigger);
    };
    // A spoken instruction while the edit pad is open goes to that pad (the
    // one open when the recording began).
    d.edit_panel_generation = [this]() -> std::optional<std::uint64_t> {
        return s_->edit ? s_->edit->generation() : std::nullopt;
    };
    d.edit_submit = [this, count_voice_note](const std::string& text, std::uint64_t generation) {
        if (!s_->edit || !s_->edit->submit(text, "voice", generation)) return false;
        count_voice_note();
        return true;
    };
    // Dictated text or a spoken instruction handed to a rewrite of the field
    // it was recorded in; the rewrite's failure comes back so that the words
    // are kept for the user.
    d.rewrite = [this, count_voice_note](const DictatedRewrite& r) -> Result<void> {
        auto slot = s_->rewrites ? s_->rewrites->acquire() : std::nullopt;
        if (!slot) return fail("another inline rewrite is already in progress");
        const bool instruction = r.trigger == "tarnwick_voice_hold";
        auto error = s_->rewrites->run_session(
            r.trigger, std::move(*slot), std::nullopt,
            inline_rewrite::DictatedInput{r.text, r.focused_pid, r.frontmost_pid, r.target_token, instruction});
        if (!error) {
            count_voice_note();
            return {};
        }
        return fail(error->chain(), error->cancelled ? "cancelled" : "");
    };
    d.is_cancellation = [](const Error& e) { return e.is("cancelled"); };
    d.link_deps = [this] {
        ws::LinkDeps l;
        l.gateway_base = [settings = s_->settings_source] {
            auto cfg = settings->load();
            return cfg ? config::service_base_url(*cfg) : std::string();
        };
        l.test_port = [] { return realtime_test_port(); };
        // With an account service the session's token; without one the
        // gateway's own key (a setting).
        l.access_token = [settings = s_->settings_source](const std::string&) -> Result<std::string> {
            auto cfg = TW_TRY(settings->load());
            if (cfg.account_service_base_url.empty()) return cfg.gateway_api_key;
            auto t = auth::current_access_token();
            if (!t) return fail(t.error().display());
            return std::move(*t);
        };
        l.vocab_prompt = [vocab = s_->vocab] { return vocab->current_prompt(); };
        l.emit = [this](const std::string& event, const nlohmann::json& payload) {
            if (s_->host) s_->host->emit(event, payload);
        };
        l.analytics = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
        return l;
    };
    d.capture_options = [] {
        audio::CaptureOptions o;
        o.test_tone = realtime_test_port() != 0;
        o.choice_file = audio::input_choice_path();
        return o;
    };
    d.queue_dir = [settings = s_->settings_source]() -> std::optional<std::filesystem::path> {
        auto cfg = settings->load();
        if (!cfg) return std::nullopt;
        return cfg->log_dir / "dictation-queue";
    };
    if (auto desktop = desktop_services(); desktop && desktop->input) d.input = desktop->input;
    d.rewrite_key = [keys = s_->keys]() -> std::optional<std::uint8_t> {
        if (!keys->modifier_enabled) return std::nullopt;
        return static_cast<std::uint8_t>(keys->effective_modifier_key());
    };
    d.key_capture_active = [recording = s_->recording] { return recording->recording.load(); };
    s_->dictation_engine = std::make_shared<transcription::Dictation>(std::move(d), s_->dictation);
    s_->dictation_engine->start();
}

void Application::start_nudge_delivery() {
    proactive_delivery::Deps d;
    d.connect = [daemons = s_->daemons] { return daemons->get(); };
    d.onboarding_complete = [this] { return s_->onboarding->is_complete(); };
    d.signed_in_at_launch = [at_launch = s_->signed_in_at_launch] { return at_launch; };
    d.can_show = [hub = s_->messages] { return hub->can_show(); };
    d.key_names = [this] {
        return proactive_delivery::current_key_names(*s_->keys, s_->chord ? s_->chord->current() : ShortcutChord{},
                                                     s_->dictation->trigger_key());
    };
    d.deliver = [hub = s_->messages](const proactive_delivery::RenderedNudge& n) {
        hub->post(n.text, n.kind, n.cta, n.tags);
    };
    proactive_delivery::start(s_->workers, std::move(d));
}

void Application::start_referral_progress() {
    account::referrals::start_progress_loop(s_->workers, s_->referral_progress_deps(*this));
}

// Which companion surface this launch runs, decided once: the drop when the
// flag asks for it, the front-end has its pages and a compositing manager can
// make it see-through; the chat panel otherwise (a change of the flag takes
// effect at the next launch).
void Application::choose_companion_surface() {
    const bool wanted = s_->first_flags && s_->first_flags->choose().aquarium;
    if (!wanted || !s_->aquarium_page) return;
    if (!x11::compositing()) {
        app_log().warn("aquarium: no compositing manager runs on this display, so the drop cannot be see-through; "
                       "this launch runs the companion panel");
        return;
    }
    aquarium::AquariumDeps d;
    d.windows = s_->host->windows();
    d.host = s_->host.get();
    d.workers = &s_->workers;
    d.app_data = [folder = s_->app_data] { return folder; };
    d.onboarding_done = [this] { return s_->onboarding->is_complete(); };
    d.signed_in = [this] { return signed_in(); };
    auto on_main = [](auto fn) {
        return g_main_context_is_owner(g_main_context_default()) ? fn() : on_main_and_wait(std::move(fn));
    };
    d.visible = [this, on_main](const std::string& label) {
        return on_main([this, label] { return s_->host->window_visible(label); });
    };
    d.minimized = [this, on_main](const std::string& label) {
        return on_main([this, label] { return s_->host->minimized(label); });
    };
    d.make_chat_window = [this, on_main]() -> Result<void> {
        return on_main([this]() -> Result<void> {
            if (!s_->host->has_window(aquarium::kChatWindow)) {
                s_->host->create_window(chat_window_config());
                // Closed by the window manager, it closes as its own close
                // button does: frame saved, the drop told, the keyboard back.
                s_->host->on_close_request(aquarium::kChatWindow, [this] {
                    if (s_->aquarium) (void)s_->aquarium->window_close();
                });
                s_->host->on_minimized_changed(aquarium::kChatWindow, [this] {
                    if (s_->aquarium) s_->aquarium->restore_skip_taskbar();
                });
            }
            return {};
        });
    };
    d.begin_move = [this, on_main](const std::string& label) -> Result<void> {
        if (!on_main([this, label] { return s_->host->begin_move(label); })) return fail("no window labelled " + label);
        return {};
    };
    d.minimize = [this, on_main](const std::string& label) -> Result<void> {
        if (!on_main([this, label] { return s_->host->minimize(label); })) return fail("no window labelled " + label);
        return {};
    };
    // The lens under the drop: its thread starts once the drop window exists.
    s_->glass = std::make_shared<glass::GlassLayer>();
    d.glass.apply = [g = s_->glass](const aquarium::GlassLens& l, bool visible) {
        g->apply({l.active, l.x, l.y, l.w, l.h, l.scale, l.alpha}, visible);
    };
    d.glass.started = [g = s_->glass] { return g->started(); };
    d.glass.status = [g = s_->glass] { return g->status(); };
    s_->aquarium = std::make_shared<aquarium::Aquarium>(std::move(d));
}


// The harness's dictation key, the transcription events of the run and the
// realtime stand-in.
void Application::add_dictation_routes(e2e::ControlDeps& d) {
    if (auto engine = s_->dictation_engine) {
        d.dictation_pipeline = [engine] { return engine->control_state(); };
        d.routes.add("POST", "/dictation/press", [engine](const e2e::ControlRequest&) -> e2e::ControlResponse {
            const auto t = e2e::now_ms();
            engine->test_press();
            return {200, {{"t_ms", t}}};
        });
        d.routes.add("POST", "/dictation/release", [engine](const e2e::ControlRequest&) -> e2e::ControlResponse {
            const auto t = e2e::now_ms();
            engine->test_release();
            return {200, {{"t_ms", t}}};
        });
    }
    if (auto events = s_->transcription_events) {
        d.dictation_last_event = [events] { return events->last_seq(); };
        d.routes.add("GET", "/dictation/events", [events](const e2e::ControlRequest& req) -> e2e::ControlResponse {
            return {200, {{"events", events->since(e2e::query_u64(req.query, "since"))}}};
        });
    }
    e2e::add_realtime_routes(d.routes, realtime_test_port());
}

void Application::start_test_control() {
    if (!config::is_e2e_mode()) return;
    auto d = std::make_shared<e2e::ControlDeps>();
    d->host = s_->host.get();
    d->onboarding_done = [this] { return s_->onboarding->is_complete(); };
    d->onboarding_record = [this] {
        auto j = nlohmann::json::parse(onboarding::serialize_state(s_->onboarding->get()), nullptr, false);
        return j.is_discarded() ? nlohmann::json(nullptr) : j;
    };
    d->window_visible = [this](const std::string& label) {
        return on_main_and_wait([this, label] { return s_->host->window_visible(label); });
    };
    d->health_report = [this] { return s_->health ? s_->health->snapshot_for_report() : nlohmann::json(nullptr); };
    // The daemon's answer, waited for at most 3 s; a late answer is dropped.
    d->daemon_accessibility = [this]() -> std::optional<nlohmann::json> {
        auto answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
        auto result = answer->get_future();
        const bool started = s_->workers.spawn("test accessibility read", [answer, daemons = s_->daemons] {
            std::optional<nlohmann::json> out;
            if (daemons->settings())
                if (auto c = daemons->get())
                    if (auto ax = client::fetch_ax_trusted(*c))
                        out = nlohmann::json{{"trusted", ax->trusted}, {"working", ax->working}};
            answer->set_value(std::move(out));
        });
        if (!started) return std::nullopt;
        if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
        return result.get();
    };
    d->observations = s_->observations;
    d->inline_sessions = [this] { return s_->rewrites ? s_->rewrites->e2e_results() : nlohmann::json::array(); };
    d->quib_snapshot = [this] {
        return s_->quib ? nlohmann::json::parse(s_->quib->test_snapshot().dump()) : nlohmann::json(nullptr);
    };
    d->prompt_since = [this](std::uint64_t since) -> std::optional<nlohmann::json> {
        auto p = s_->test_prompts.since(since);
        if (!p) return std::nullopt;
        return nlohmann::json{{"seq", p->seq}, {"user_text", p->user_text}};
    };
    d->last_prompt_seq = [this] { return s_->test_prompts.last_seq(); };
    const auto rewrite_count = [this](std::uint64_t (inline_rewrite::RewriteSessions::*read)() const) {
        return [this, read]() -> std::uint64_t { return s_->rewrites ? ((*s_->rewrites).*read)() : 0; };
    };
    d->last_seq = rewrite_count(&inline_rewrite::RewriteSessions::runs_started);
    d->taps_seen = rewrite_count(&inline_rewrite::RewriteSessions::taps_seen);
    d->suppressed_releases = rewrite_count(&inline_rewrite::RewriteSessions::suppressed_releases);
    d->deliveries_in_progress = rewrite_count(&inline_rewrite::RewriteSessions::deliveries_in_progress);
    d->rewrite_tap = [this](const std::string& source) {
        if (s_->rewrites) s_->rewrites->handle_tap(source);
    };
    d->panel_position = [this] {
        return std::string(s_->panel ? companion_panel::position_word(s_->panel->position()) : "top");
    };
    d->position_picking = [this] { return s_->panel && s_->panel->picking(); };
    d->open_chat = [this](const std::optional<std::string>& attachment, const std::string& source) {
        if (s_->generation->load() == 2)
            s_->aquarium->open_chat({std::nullopt, false, attachment, false, source});
        else if (s_->panel)
            s_->panel->open_chat(attachment, false, source);
    };
    d->open_chat_prefill = [this](const std::string& text, const std::string& source) {
        if (s_->generation->load() == 2)
            s_->aquarium->open_chat({text, false, std::nullopt, false, source});
        else if (s_->panel)
            s_->panel->open_chat_prefill(text, source);
    };
    if (s_->aquarium) {
        d->aquarium_installed = [aq = s_->aquarium] { return aq->active(); };
        d->aquarium_snapshot = [aq = s_->aquarium] { return aq->debug_state(); };
        d->aquarium_dock = [aq = s_->aquarium] { return aq->dock_get().value_or(nlohmann::json(nullptr)); };
    }
    d->dictation_enabled = [dictation = s_->dictation] { return dictation->enabled(); };
    d->set_dictation_enabled = [dictation = s_->dictation](bool on) { dictation->set_enabled(on); };
    add_dictation_routes(*d);
    // The commands this run serves its pages, by name.
    d->routes.add("GET", "/commands", [this](const e2e::ControlRequest&) -> e2e::ControlResponse {
        return {200, nlohmann::json{{"commands", s_->commands.names()}}};
    });
    d->guide_events = s_->guide_events;
    d->guide_window.exists = [this] {
        auto* w = s_->host->windows();
        return w && w->exists(onboarding::kGuideLabel);
    };
    d->guide_window.scale_factor = [this]() -> Result<int> {
        auto* w = s_->host->windows();
        if (!w) return fail("no window control");
        return w->scale_factor(onboarding::kGuideLabel);
    };
    d->guide_window.frame = [this]() -> Result<ScreenRect> {
        auto* w = s_->host->windows();
        if (!w) return fail("no window control");
        return w->frame(onboarding::kGuideLabel);
    };
    d->guide_window.visible = [this] {
        return on_main_and_wait([this] { return s_->host->window_visible(onboarding::kGuideLabel); });
    };
    if (auto flow = s_->onboarding_flow)
        d->guide_show = [flow](const nlohmann::json& body) { return flow->show_guide_for_test(body); };
    // The harness's edit-mode instruction runs as the edit pad's submit
    // does, on a job of its own; the reply does not wait for it.
    d->edit_rewrite = [this](const std::string& instruction) {
        s_->workers.spawn("test edit rewrite", [this, instruction] {
            auto slot = s_->rewrites ? s_->rewrites->acquire() : std::nullopt;
            if (!slot) {
                log::get("tarnwick_lib::e2e").info("e2e: edit rewrite not started: a rewrite is already running");
                return;
            }
            (void)s_->rewrites->run_session("edit_mode", std::move(*slot), inline_rewrite::EditRequest{0, instruction});
        });
    };
    // The edit pad: whether it is open (its generation) and whether its page
    // is ready for the keys (a tap before that closes the pad).
    d->routes.add("GET", "/edit-mode", [this](const e2e::ControlRequest&) -> e2e::ControlResponse {
        const auto generation = s_->edit ? s_->edit->generation() : std::nullopt;
        return {200,
                {{"open", generation.has_value()},
                 {"generation", generation ? nlohmann::json(*generation) : nlohmann::json(nullptr)},
                 {"page_ready", s_->edit && s_->edit->page_ready()}}};
    });
    s_->test_control = e2e::serve_control(std::move(d));
}

void Application::register_commands() {
    State& s = *s_;
    handlers::register_all(s.commands, s.services);
    register_desktop_commands();
    autostart::register_autostart_commands(s.commands, s.autostart);
    sfx::register_sfx_commands(s.commands, s.sounds);
    app_icons::register_app_icon_commands(s.commands, std::make_shared<app_icons::FaviconCache>());
    shortcut_keys::register_shortcut_key_commands(
        s.commands, {s.keys, s.chord, s.dictation,
                     [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); }});
    register_analytics_commands(s.commands, {s.distinct_id, s.observations, s.generation, {}, {}});
    analytics_sender::register_analytics_send(s.commands, s.analytics);
    {
        bug_report::SendDeps bd;
        bd.sources.health = [this] {
            return s_->health ? s_->health->snapshot_for_report() : nlohmann::json(nullptr);
        };
        bd.sources.autostart = [a = s.autostart] { return a->report_status(); };
        bd.sources.log_ring = s.recent_logs;
        bd.sources.flags = s.services.flags;
        bd.sources.distinct_id = [id = s.distinct_id] { return id->get(); };
        bd.sources.app_data = [folder = s.app_data] { return folder; };
        bd.sources.settings = s.settings_source->reader();
        bd.sources.daemon_client = [daemons = s.daemons](std::uint16_t p) { return daemons->for_port(p); };
        bd.last = std::make_shared<bug_report::LastCollected>();
        bd.peer = [id = s.distinct_id, settings = s.settings_source] {
            return support::installation_peer(id->get(), settings->or_defaults());
        };
        bug_report::register_bug_report_commands(s.commands, std::move(bd));
        s.workers.spawn("old bug reports", [settings = s.settings_source->reader()] {
            bug_report::upkeep_local_copies(settings);
        });
    }
    {
        AccountCommandDeps ad;
        ad.pending = s.pending_sign_in;
        ad.window_exists = [this](const std::string& label) {
            // The window table belongs to the main thread.
            return on_main_and_wait([this, label] { return s_->host->has_window(label); });
        };
        ad.present_window = [this](const std::string& label) -> Result<void> {
            run_on_main([this, label] { s_->host->show_window(label); });
            return {};
        };
        ad.open_url = [](const std::string& url) { return WebviewHost::open_external(url); };
        register_account_commands(s.commands, std::move(ad));
    }
    if (s.dictation_engine)
        transcription::register_dictation_commands(s.commands, s.dictation_engine,
                                                   [] { return transcription::audio::input_choice_path(); });
    onboarding::register_onboarding_commands(s.commands, s.onboarding_flow, s.onboarding_flow_deps);
    {
        onboarding::PracticeDeps pd;
        pd.model_blocked = [gate = s.gate] { return gate->blocked_reason(); };
        pd.settings = s.settings_source->reader();
        pd.provider = [cache = s.chat_clients](const config::Config& cfg) -> Result<llm::LlmProvider> {
            auto clients = TW_TRY(cache->build_chat_client(cfg, cfg.llm_api_key.value_or("")));
            return clients.model;
        };
        pd.identity = [daemons = s.daemons](const config::Config& cfg) -> std::string {
            auto c = daemons->for_port(cfg.mcp_port);
            if (!c) return {};
            auto text = client::fetch_identity(*c);
            return text ? *text : std::string();
        };
        pd.recent_activity = [daemons = s.daemons](const config::Config& cfg) -> Result<nlohmann::json> {
            auto c = daemons->for_port(cfg.mcp_port);
            if (!c) return fail(c.error().message);
            auto j = c->get_json(api::routes::get_recent_activity,
                                 {{"minutes", "64800"}, {"limit", "24"}, {"include_chat", "0"}, {"enrich", "0"}},
                                 std::chrono::milliseconds(450));
            if (!j) return fail(j.error().message);
            return *j;
        };
        pd.send = [](Channel& ch, const onboarding::PracticeEvent& e) {
            using K = onboarding::PracticeEvent::Kind;
            if (e.kind == K::Token)
                (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Token{e.text});
            else if (e.kind == K::Done)
                (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Done{e.output_tokens});
            else
                (void)chat::serialize_chat_stream_event(ch, chat::stream_event::Error{e.text});
        };
        pd.spawn = [this](std::string name, std::function<void()> job) {
            return s_->workers.spawn(std::move(name), std::move(job));
        };
        onboarding::FirstChatDeps fd;
        fd.model_blocked = pd.model_blocked;
        fd.settings = pd.settings;
        fd.provider = pd.provider;
        fd.daemon = [daemons = s.daemons](const config::Config& cfg) -> Result<client::McpClient> {
            auto c = daemons->for_port(cfg.mcp_port);
            if (!c) return fail(c.error().message);
            return *c;
        };
        fd.consent_given = [store = s.onboarding.get()] { return store->get().consent; };
        fd.send = pd.send;
        fd.detach = [&workers = s.workers](std::string name, std::function<void()> job) {
            workers.spawn(std::move(name), std::move(job));
        };
        onboarding::register_first_chat_commands(s.commands, std::move(fd));
        onboarding::register_practice_commands(s.commands, std::move(pd));
    }
    onboarding::register_profile_commands(
        s.commands, {[folder = s.app_data] { return folder; }, [this] { finish_onboarding_now(); }});
    {
        companion_panel::PanelDeps pd;
        pd.windows = s.host->windows();
        pd.host = s.host.get();
        pd.visible = [this]() -> std::optional<bool> {
            auto ask = [this] { return s_->host->window_visible(companion_panel::kChatWindow); };
            return g_main_context_is_owner(g_main_context_default()) ? ask() : on_main_and_wait(ask);
        };
        pd.onboarding_done = [this] { return s_->onboarding->is_complete(); };
        pd.signed_in = [this] { return signed_in(); };
        pd.app_data = [folder = s.app_data] { return folder; };
        pd.workers = &s.workers;
        // Each run of the proximity watcher and each drag gets an X
        // connection of its own.
        pd.pointer_events = [] {
            auto watch = std::make_shared<platform::linux_backend::X11PointerWatch>();
            return companion_panel::PointerEvents{
                [watch]() -> std::optional<ScreenPoint> {
                    const auto p = watch->pointer();
                    if (!p) return std::nullopt;
                    return ScreenPoint{p->x, p->y};
                },
                [watch](std::chrono::milliseconds timeout) { return watch->wait(timeout); },
                [watch] { watch->interrupt(); },
                [watch]() -> std::optional<bool> {
                    const auto p = watch->pointer();
                    if (!p) return std::nullopt;
                    return p->left;
                }};
        };
        // The position picker's window covers a whole monitor; made when the
        // panel is set up (or, in a launch of the drop, on the first pick) and
        // kept, hidden and click-through between picks and drags. Set-up runs
        // on the main thread before its loop turns: made there at once.
        pd.make_overlay = [this, main = std::this_thread::get_id()] {
            if (!s_->overlay_page) return false;
            auto make = [this] {
                auto w = field_helper_window(companion_panel::kOverlayWindow, "/position-overlay", 800, 600);
                s_->host->preload_window(w);
                return s_->host->has_window(w.label);
            };
            return std::this_thread::get_id() == main ? make() : on_main_and_wait(make);
        };
        s.panel = std::make_shared<companion_panel::Panel>(std::move(pd));
        companion_panel::register_panel_commands(s.commands, s.panel);
    }
    if (s.aquarium)
        aquarium::register_aquarium_commands(s.commands, s.aquarium);
    else
        aquarium::register_inactive_aquarium_commands(s.commands);
    s.live_replies = std::make_shared<chat::LiveReplies>(s.host.get());
    chat::register_live_reply_commands(s.commands, s.live_replies);
    chat::register_generation_commands(s.commands, s.generations);
    daily_summary::register_daily_summary_commands(s.commands,
                                                   {s.generations, s.chat_clients, &system_clock(), &s.workers});
    register_chat_step();
    referrals::register_referral_commands(s.commands, [folder = s.app_data] { return folder; });
    account::referrals::register_referral_claim_command(
        s.commands, {s.referral_progress_deps(*this).service, [folder = s.app_data] { return folder; },
                     [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); }});
    usage_stats::register_usage_stats_command(s.commands, s.usage, s.daemons);
    account::referrals::register_invite_commands(s.commands, s.invite_deps(*this));
    account::referrals::register_referral_status_command(s.commands, s.referral_progress_deps(*this).service,
                                                         [folder = s.app_data] { return folder; });
    account::register_auth_commands(s.commands, s.sign_in_deps(*this).auth);
    // The sign-in window and onboarding's sign-in step learn from it what the
    // user must set up; an answer that finds the features open (an endpoint
    // written meanwhile) leaves the signed-out state.
    account::register_model_gate_command(s.commands, s.gate, [this](const account::ModelAccess&) {
        if (!s_->signed_in.exchange(true)) refresh_menu();
    });
    account::register_password_commands(s.commands, s.sign_in_deps(*this));
    {
        handlers::DataResetDeps rd;
        rd.settings = s.settings_source->reader();
        rd.app_data = [folder = s.app_data] { return folder; };
        if (s.aquarium) rd.remove_notes = [aq = s.aquarium] { return aq->remove_notes(); };
        rd.wipe_sign_in = [this] { account::wipe_local_auth(s_->sign_in_deps(*this).auth, s_->host.get(), false); };
        rd.reopen_consent = [this] { s_->onboarding->reopen_consent(); };
        rd.restart_daemon = [this] {
            if (s_->supervisor) s_->supervisor->request_restart();
        };
        rd.refresh = [this] {
            refresh_menu();
            publish_onboarding_active();
        };
        rd.with_history_lock = [h = s.chat_history](const std::function<void()>& wipe) { h->with_lock(wipe); };
        // The page says the deletion is done once the daemon has erased
        // (it removes the marker); a minute is its patience.
        rd.wait_for_erase = [this](const fs::path& marker) {
            auto st = s_->workers.token();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::error_code ec;
            while (fs::exists(marker, ec)) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                if (!sleep_unless_stopped(st, std::chrono::milliseconds(200))) return false;
            }
            return true;
        };
        handlers::register_data_reset(s.commands, std::move(rd));
    }
    handlers::ImportCommandDeps import_deps;
    import_deps.pick_path = choose_path;
    import_deps.daemon.daemons = s.daemons;
    handlers::register_import_commands(s.commands, std::move(import_deps));
    {
        updater::MessageActionDeps md;
        md.update_lock = &s.update_lock;
        md.current_version = kVersion;
        md.run_update = [this] { return s_->update_once("on_request"); };
        md.installed = [this] { restart_after_install(); };
        md.post_message = [hub = s.messages](const std::string& text) { hub->post(text, std::string("update")); };
        md.record_event = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
        updater::register_message_action(s.commands, std::move(md));
    }
}

// The drop's glass lens, when the flag asks for it: it reads the desktop
// behind the drop, never this program's windows nor those the capture's
// rules leave out (the user's rules as the daemon holds them).
void Application::install_glass() {
    const bool wanted = s_->services.flags && s_->services.flags->is_enabled("aquarium_windows_glass");
    const auto drop = s_->host->windows()->native(aquarium::kDropWindow);
    auto rules = std::make_shared<glass::DaemonBlacklist>([daemons = s_->daemons]() -> std::optional<nlohmann::json> {
        auto c = daemons->get();
        if (!c) return std::nullopt;
        auto j = c->get_json(api::routes::get_capture_blacklist, {}, std::chrono::milliseconds(1500));
        if (!j) return std::nullopt;
        return *j;
    });
    s_->glass->install(wanted, {drop ? static_cast<std::uint32_t>(*drop) : 0u, std::string(),
                                glass::capture_exclusion([rules] { return rules->rules(); })});
}

void Application::create_windows() {
    // The configured windows and the sign-in window exist from the start,
    // hidden; each page loads the first time its window is shown.
    for (const auto& w : s_->windows.at_start) s_->host->create_window(w);
    // The one page process draws the window of a first start before the
    // pages preloaded hidden (the dashboard, the caret and quib windows).
    if (!s_->onboarding->is_complete() && s_->host->has_window("onboarding"))
        s_->host->hold_preloads_until_drawn("onboarding");
    if (s_->aquarium) {
        s_->host->create_window(drop_window_config());
        if (auto r = s_->aquarium->install(!s_->onboarding->is_complete()); r) {
            s_->generation->store(2);
            install_glass();
        } else {
            app_log().warn("aquarium: the drop could not start: {}; this launch runs the companion panel",
                           r.error().to_string());
            s_->aquarium->stop();
        }
    }
    if (s_->generation->load() == 2) {
        // The drop is the companion in this launch; the panel stays parked,
        // its chosen position still known to the position picker.
        s_->panel->load_settings();
    } else if (s_->generation->store(1); s_->windows.has(companion_panel::kChatWindow)) {
        s_->panel->set_up();
        // The panel's first peek and its pointer watcher, shortly after
        // start-up (the watcher waits for a finished onboarding).
        s_->workers.spawn("companion proximity start", [this](std::stop_token st) {
            if (sleep_unless_stopped(st, std::chrono::milliseconds(400)))
                run_on_main([panel = s_->panel] { panel->start_proximity_poll(); });
        });
    }
    // The dashboard's page starts loading, hidden, as soon as the program is
    // up (its page process has been starting since the host was made), so
    // that the tray's "Dashboard" finds it drawn or nearly so.
    if (s_->windows.dashboard) {
        WindowConfig dashboard = *s_->windows.dashboard;
        dashboard.skip_taskbar = s_->dock_hidden.load();
        s_->host->preload_window(dashboard);
    }
}

void Application::serve_later_starts() {
    if (s_->instance)
        s_->instance->serve([this](std::vector<std::string> args, std::string) { on_handoff(std::move(args)); });
}

// A finished onboarding brings the companion forward; an unfinished one its
// window in its standard frame. A build without the onboarding page opens
// the dashboard, where the user sets the program up.
void Application::show_first_window() {
    if (s_->onboarding->is_complete()) {
        show_companion();
    } else if (s_->host->has_window("onboarding")) {
        s_->onboarding_flow->reset_window();
        s_->host->show_window("onboarding");
    } else {
        request_open_settings(std::nullopt);
    }
}

void Application::handle_start_links() {
    if (auto link = deep_link_from_args(s_->argv)) handle_deep_link(*link);
    for (std::size_t i = 1; i < s_->argv.size(); ++i) {
        if (s_->argv[i] == "--show-companion") {
            app_log().info("--show-companion flag present, scheduling forward bring");
            // The bridge started the program for the user: the panel peeks
            // out once the windows are up (the drop needs no bringing).
            s_->workers.spawn("companion forward bring", [this](std::stop_token st) {
                if (sleep_unless_stopped(st, std::chrono::milliseconds(400)) && s_->generation->load() == 1)
                    run_on_main([panel = s_->panel] {
                        if (panel) panel->start_proximity_poll();
                    });
            });
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// What commands, windows and loops reach of the run.

// The program's own analytics events (launch, quit, heartbeat...): logged,
// and sent when an analytics service is configured.
void Application::record_event(const std::string& name, const nlohmann::json& props) {
    lifecycle_log().info("event {} {}", name, props.dump());
    if (s_->transcription_events && name.starts_with("transcription_")) {
        nlohmann::json entry = props.is_object() ? props : nlohmann::json::object();
        entry["event"] = name;
        entry["t_ms"] = e2e::now_ms();
        s_->transcription_events->record(std::move(entry));
    }
    s_->analytics->capture(name, props);
}

// Ends the program's run: removes the heartbeat record, stops the daemon
// (only the one this program started), records the quit once.
void Application::exit_path() {
    lifecycle::clear_app_alive(s_->data_folder);
    s_->services.shutdown();
    if (s_->exit_handled.exchange(true)) return;
    auto reason = s_->exit_reason.get();
    if (reason == "update_restart") return;
    auto up =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s_->start).count();
    // The quit event gets 900 ms to leave; after that it waits in the
    // outbox and the exit goes on.
    const nlohmann::json quit{{"source", reason}, {"uptime_s", up < 0 ? 0 : up}};
    lifecycle_log().info("event app_quit {}", quit.dump());
    s_->analytics->flush_with_timeout("app_quit", quit, std::chrono::milliseconds(900));
}

void Application::quit(const std::string& reason) {
    s_->exit_reason.set(reason);
    exit_path();
    gtk_main_quit();
}

// Ctrl-C and termination: the daemon stopped, the record removed, the
// program ends with status 0, without a quit event.
void Application::terminate() {
    lifecycle_log().info("ctrl-c received, shutting down");
    s_->exit_handled = true;
    s_->services.shutdown();
    lifecycle::clear_app_alive(s_->data_folder);
    gtk_main_quit();
}

bool Application::signed_in() {
    std::call_once(s_->signed_in_once, [&] { s_->signed_in = !s_->gate->needs_sign_in(); });
    // An endpoint of the user's own written while the program runs stands in
    // from then on (there is no sign-in to announce it).
    if (!s_->signed_in.load() && s_->gate->check().route == account::ModelRoute::OwnEndpoint) s_->signed_in = true;
    return s_->signed_in.load();
}

TrayMenuState Application::tray_state() {
    TrayMenuState t;
    t.windows = tray_windows(s_->windows);
    t.onboarding_complete = s_->onboarding->is_complete();
    const auto rec = s_->onboarding->get();
    t.signin_beat = rec.signin;
    t.consent_beat = rec.consent;
    t.tutorial_active = s_->onboarding->tutorial_active;
    t.cinematic_on_stage = s_->onboarding->cinematic_on_stage;
    // Read in every menu: without the onboarding window a first run has the
    // menu of a finished onboarding.
    t.signed_in = signed_in();
    t.dock_hidden = s_->dock_hidden;
    t.share_in_flight = s_->share.in_flight();
    if (auto cfg = s_->settings_source->load()) t.share_available = !handlers::sharing_unavailable(*cfg);
    return t;
}

// Rebuilds the tray menu for the current state; from any thread.
void Application::refresh_menu() {
    auto items = build_menu_items(tray_state());
    run_on_main([this, items = std::move(items)] {
        if (s_->tray) s_->tray->set_menu(items);
    });
}

// Tells the daemon whether the user is in onboarding; never fails.
void Application::publish_onboarding_active() {
    if (!s_->onboarding_push)
        s_->onboarding_push = std::make_unique<onboarding::OnboardingActivePusher>(onboarding::daemon_push_deps(s_->daemons));
    s_->onboarding_push->publish(
        onboarding::onboarding_active_value(s_->onboarding->is_complete(), s_->onboarding->tutorial_active));
}

// Closes the first run: every beat done, the companion forward, the
// onboarding window hidden, the tray and the daemon brought up to date.
void Application::finish_onboarding_now() { s_->onboarding_flow->finish_onboarding(); }

// The key state and clipboard of this desktop session, opened when a command
// first needs them (most runs never do).
Result<platform::Services> Application::desktop_services() {
    std::lock_guard l(s_->desktop_mu);
    if (!s_->desktop) s_->desktop = TW_TRY(platform::linux_backend::open_keyboard_and_clipboard());
    return *s_->desktop;
}

void Application::register_desktop_commands() {
    handlers::register_clipboard_commands(
        s_->commands, [this]() -> Result<std::shared_ptr<platform::Clipboard>> {
            auto s = TW_TRY(desktop_services());
            if (!s.clipboard) return fail("this desktop session has no clipboard");
            return s.clipboard;
        });
    handlers::register_shortcut_recording(
        s_->commands,
        [this]() -> Result<handlers::KeyPoller> {
            auto s = TW_TRY(desktop_services());
            if (!s.input) return fail("this desktop session gives no key state");
            handlers::KeyPoller k;
            k.is_down = [in = s.input](std::uint16_t vk) { return in->is_key_down(vk); };
            k.now = [] { return std::chrono::steady_clock::now(); };
            k.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
            return k;
        },
        s_->recording);
}

// After a timed pause: read the daemon's state once it should be over.
void Application::schedule_pause_recheck(long long seconds) {
    auto gen = ++s_->pause_generation;
    s_->workers.spawn("pause recheck", [this, gen, seconds](std::stop_token st) {
        if (!sleep_unless_stopped(st, std::chrono::seconds(seconds + 2))) return;
        if (s_->pause_generation != gen) return;
        CommandContext ctx{"capture_is_paused", "tray", s_->host.get()};
        handlers::DaemonCommandDeps deps;
        deps.daemons = s_->daemons;
        if (auto r = handlers::fetch_capture_pause_state(deps, ctx); !r)
            tray_log().warn("tray: pause recheck status failed: {}", r.error().message());
    });
}

void Application::toggle_dock() {
    bool now_hidden = !s_->dock_hidden.load();
    s_->dock_hidden = now_hidden;
    std::error_code ec;
    if (!now_hidden) {
        fs::create_directories(s_->app_data, ec);
        FILE* f = std::fopen((s_->app_data / "show-dock").c_str(), "w");
        if (f != nullptr) std::fclose(f);
    } else {
        fs::remove(s_->app_data / "show-dock", ec);
        fs::remove(s_->app_data / "hide-dock", ec);
    }
    // This desktop's counterpart of a dock icon is the dashboard's entry in
    // the taskbar: an open dashboard follows the choice at once.
    run_on_main([this, now_hidden] {
        const std::string label = settings_window_config().label;
        if (!s_->host->has_window(label)) return;
        if (auto* w = s_->host->windows(); w != nullptr)
            if (auto r = w->set_skip_taskbar(label, now_hidden); !r)
                tray_log().warn("tray: taskbar entry of the dashboard not changed: {}", r.error().message());
    });
    refresh_menu();
}

// Raises the onboarding window; during a tutorial the guide is told to show
// itself again instead.
void Application::raise_onboarding_window() {
    if (!s_->host->has_window("onboarding")) return;
    if (s_->onboarding->tutorial_active) {
        s_->host->emit("tarnwick:onboarding-guide-ready", nlohmann::json{{"source", "raise"}}, std::string("onboarding"));
        return;
    }
    s_->host->show_window("onboarding");
}

// Without a readable session the windows go back to the signed-out state,
// which leads the user to sign in.
void Application::apply_signed_out_state() {
    s_->signed_in = false;
    if (s_->generation->load() == 2) s_->aquarium->signed_out();
    s_->host->hide_window("settings");
    if (s_->host->has_window("login")) s_->host->show_window("login");
    refresh_menu();
}

// The companion chat: its turn, history, titles and smaller commands, with
// what they need of the rest of the program.
void Application::register_chat_step() {
    State& s = *s_;
    auto capture = [this](const std::string& name, const nlohmann::json& props) { record_event(name, props); };
    auto local = std::make_shared<chat::LocalToolServices>();
    local->capture = capture;
    local->save_profile = [folder = s.app_data](const chat::ContactFields& f) {
        return onboarding::save_profile_survey(
            folder, onboarding::ProfileSurvey{f.name, f.email, f.whatsapp, f.role, f.company, f.discovery_source});
    };
    account::referrals::SubmitDeps submit;
    submit.app_data = [folder = s.app_data] { return folder; };
    submit.now_s = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    submit.capture = capture;
    submit.send_invites = [this](std::vector<std::string> emails, std::function<void(bool)> done) {
        s_->workers.spawn("referral invites", [service = s_->referral_progress_deps(*this).service,
                                               emails = std::move(emails), done = std::move(done)] {
            auto r = account::referrals::call(service, "POST", "/referrals/invite", nlohmann::json{{"emails", emails}});
            if (!r) log::get("tarnwick_lib").warn("referrals: background invite send failed: {}", r.error());
            if (done) done(r.has_value());
        });
    };
    account::referrals::register_referrals_submit_command(s.commands, submit);
    local->submit_referrals = [submit](const std::vector<std::string>& emails, const std::optional<std::string>& note) {
        auto o = account::referrals::submit_referrals(submit, emails, note, "chat_tool");
        return chat::ReferralOutcome{o.submitted, o.accepted, o.duplicates, o.rejected, o.record.emails.size()};
    };

    chat::ChatDeps d;
    d.generations = s.generations;
    d.live = s.live_replies;
    d.clients = s.chat_clients;
    d.confirmations = s.tool_confirmations;
    // The inline rewrite's recent series, for the chat's get_recent_rewrite.
    local->recent_rewrites = [this] {
        chat::RecentRewrites out;
        rewrite::Successions* succ = s_->model_side ? &s_->model_side->successions() : nullptr;
        if (succ == nullptr) return out;
        auto convert = [](const rewrite::Successions::SeriesView& v) {
            chat::RewriteSeries series;
            series.at = v.at;
            for (const auto& a : v.attempts)
                series.attempts.push_back({a.input, a.output, a.edit_instruction, a.delivered_at});
            return series;
        };
        for (const auto& v : succ->finished_series()) out.closed.push_back(convert(v));
        if (auto active = succ->active_series()) out.active = convert(*active);
        return out;
    };
    d.local = local;
    d.workers = &s.workers;
    d.zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    d.model_blocked = [gate = s.gate] { return gate->blocked_reason(); };
    d.count_chat = [usage = s.usage] { usage->record(usage_stats::UsageKind::Chat); };
    d.capture = capture;
    d.play_reply_sound = [sounds = s.sounds] {
        sounds->send({sfx::SfxCommand::Kind::Cue, true, 1.0f, sfx::Sound::ReplyCue});
    };
    d.shortcuts = [keys = s.keys, dictation = s.dictation, drop = s.aquarium != nullptr] {
        client::ShortcutSettings out;
        // The guide the chat reads describes the surface this launch runs.
        out.surface = drop ? guide::ChatSurface::drop : guide::ChatSurface::panel;
        out.tarnwick_key = keys->effective_modifier_key();
        out.tarnwick_key_enabled = keys->modifier_enabled.load();
        out.fallback_chord_enabled = keys->chord_enabled.load();
        out.dictation_key = dictation->trigger_key();
        out.voice_dictation_enabled = dictation->enabled();
        return out;
    };
    d.links = [] {
        return std::pair{tutorial_videos::read_sources(config::config_path()).playlist, std::string()};
    };
    chat::register_chat_send(s.commands, d);
    chat::register_confirm_command(s.commands, s.tool_confirmations);
    chat::register_history_commands(s.commands, s.chat_history);

    chat::ChatCommandDeps cd;
    cd.clients = s.chat_clients;
    cd.model_blocked = [gate = s.gate] { return gate->blocked_reason(); };
    // The surface commands are the panel's (registered with it).
    chat::register_chat_commands(s.commands, std::move(cd));
}

// The companion, or the dashboard while the companion window is not part
// of the program.
void Application::show_companion() {
    if (s_->generation->load() == 2) {
        s_->aquarium->refresh_visibility();
        return;
    }
    // The chat panel peeks at its edge and its pointer watcher starts.
    if (s_->panel && s_->windows.has(companion_panel::kChatWindow)) s_->panel->start_proximity_poll();
    if (s_->host->has_window("companion"))
        s_->host->show_window("companion");
    else
        s_->host->open_settings(std::nullopt);
}

// Every request to open the dashboard, from the pages, the tray and the
// program itself, passes this gate.
void Application::request_open_settings(const std::optional<std::string>& page) {
    switch (settings_open_gate(signed_in(), s_->onboarding->is_complete(), session_readable())) {
        case SettingsGate::Open: s_->host->open_settings(page); break;
        case SettingsGate::SignedOutState: run_on_main([this] { apply_signed_out_state(); }); break;
        case SettingsGate::ShowCompanion: run_on_main([this] { show_companion(); }); break;
    }
}

// Runs one of the pages' commands for the tray, off the main thread, so
// that the tray and the pages share one handler.
void Application::run_tray_command(const std::string& command, nlohmann::json args) {
    s_->workers.spawn("tray " + command, [this, command, args = std::move(args)] {
        const auto* handler = s_->commands.find(command);
        if (handler == nullptr) return;
        CommandContext ctx{command, "tray", s_->host.get()};
        if (auto r = (*handler)(args, ctx); !r) tray_log().warn("tray: {} failed: {}", command, r.error().message());
    });
}

// Shares the last inline rewrite through the pages' own command and tells
// the user how it went; the tray item is busy meanwhile.
void Application::finish_tray_share() {
    const bool started = s_->workers.spawn("tray share", [this] {
        const auto* handler = s_->commands.find("rewrite_feedback_share");
        CommandContext ctx{"rewrite_feedback_share", "tray", s_->host.get()};
        auto outcome = handler != nullptr ? (*handler)(nlohmann::json::object(), ctx)
                                          : Result<nlohmann::json>(fail("sharing is not part of this program"));
        const auto text = s_->share.finish(outcome);
        refresh_menu();
        s_->messages->post(text, std::string("rewrite_feedback"));
    });
    if (!started) (void)s_->share.finish(fail("the program is shutting down"));
}

void Application::on_tray_item(const std::string& id) {
    tray_log().info("tray: {} picked", id);
    const auto d = decide_tray_action(tray_state(), id, s_->gate->needs_sign_in());
    if (d.show_companion) {
        // The one page process draws the dashboard first when it was asked
        // for: the companion's page, when not loaded yet, follows its first
        // frame (both loading at once made the dashboard wait half a second).
        if (d.action == TrayAction::OpenDashboard)
            s_->host->show_window_after("companion", settings_window_config().label);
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
            if (s_->generation->load() == 2)
                s_->aquarium->open_chat({std::nullopt, false, std::nullopt, false, std::string("tray-open-aquarium")});
            else if (s_->host->has_window(companion_panel::kChatWindow))
                s_->panel->open_chat(std::nullopt, false, "tray-open-aquarium");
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
            if (!s_->share.begin()) break;
            refresh_menu();
            finish_tray_share();
            break;
        case TrayAction::RefreshMenu: refresh_menu(); break;
        case TrayAction::SkipOnboarding:
            s_->workers.spawn("tray skip", [flow = s_->onboarding_flow] { flow->skip_onboarding("tray"); });
            break;
        case TrayAction::RaiseOnboarding: raise_onboarding_window(); break;
    }
}

// After a sign-in link: the window the user needs next, on the main thread.
void Application::surface_app() {
    run_on_main([this] {
        if (s_->onboarding && !s_->onboarding->is_complete() && s_->host->has_window("onboarding")) {
            s_->host->show_window("onboarding");
        } else if (s_->gate->needs_sign_in() && s_->host->has_window("login")) {
            s_->host->show_window("login");
        } else {
            show_companion();
        }
    });
}

account::referrals::HeldInviteClaimer& Application::State::claimer() {
    return *invite_claimer;
}

// The referral progress loop's view of this run.
account::referrals::ProgressDeps Application::State::referral_progress_deps(Application& app) {
    if (!invite_claimer) {
        account::referrals::ClaimDeps d;
        d.service.auth_settings = [] { return auth::AuthSettings::current(); };
        d.service.app_base = [settings = settings_source] { return account_app_base(*settings); };
        d.app_data = [folder = app_data] { return folder; };
        d.capture = [&app](const std::string& name, const nlohmann::json& props) { app.record_event(name, props); };
        invite_claimer = std::make_shared<account::referrals::HeldInviteClaimer>(std::move(d));
    }
    account::referrals::ProgressDeps d;
    d.service.auth_settings = [] { return auth::AuthSettings::current(); };
    d.service.app_base = [settings = settings_source] { return account_app_base(*settings); };
    d.app_data = [folder = app_data] { return folder; };
    d.claim_held_invite = [c = invite_claimer] { c->claim(); };
    d.onboarding_finished = [this] { return onboarding && onboarding->is_complete(); };
    d.nudges_enabled = [daemons = daemons] {
        return account::referrals::nudges_enabled(daemons->settings_reader(),
                                                  [daemons](std::uint16_t p) { return daemons->for_port(p); });
    };
    d.show_message = [hub = messages](const std::string& text) { hub->post(text, std::string("referral_progress")); };
    d.capture = [&app](const std::string& name, const nlohmann::json& props) { app.record_event(name, props); };
    return d;
}

// Inviting friends from the dashboard.
account::referrals::InviteDeps Application::State::invite_deps(Application& app) {
    account::referrals::InviteDeps d;
    d.service = referral_progress_deps(app).service;
    d.app_data = [folder = app_data] { return folder; };
    d.capture = [&app](const std::string& name, const nlohmann::json& props) { app.record_event(name, props); };
    d.now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return d;
}

// Holds a friend's invite code; true when it was a valid code.
bool Application::State::hold_invite(Application& app, const std::string& raw, referrals::Via via) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return referrals::accept_invite_code(
        app_data, raw, via, now, [&app](const std::string& name, const nlohmann::json& props) { app.record_event(name, props); });
}

std::shared_ptr<platform::CredentialStore> Application::State::credential_store() {
    std::lock_guard l(credentials_mu);
    if (!credentials) credentials = platform::linux_backend::open_credentials();
    return *credentials;
}

// What the account commands and the sign-in links reach of this run.
account::SignInDeps Application::State::sign_in_deps(Application& app) {
    account::AuthDeps ad;
    ad.app_base = [settings = settings_source] { return account_app_base(*settings); };
    ad.credentials = [this] { return credential_store(); };
    // The flag lives in the State, which outlives every command.
    ad.signed_in = std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &signed_in);
    ad.onboarding_complete = [this] { return onboarding && onboarding->is_complete(); };
    ad.apply_signed_out_state = [&app] { run_on_main([&app] { app.apply_signed_out_state(); }); };
    // A change of sign-in state may change the remote flags: fetch them at once.
    ad.auth_changed = [this](bool signed_in_now) {
        if (!services.flags) return;
        handlers::refresh_on_auth_change(services.flag_deps(), host.get(), [this](std::function<void()> f) {
            workers.spawn("flags after sign-in change", std::move(f));
        })(signed_in_now);
    };
    ad.spawn = [this](std::function<void()> f) { workers.spawn("sign-in", std::move(f)); };
    account::SignInDeps sid;
    sid.auth = std::move(ad);
    sid.app_data = [folder = app_data] { return folder; };
    sid.email_flow = email_flow;
    // With an account, the daemon registers the bridge with the assistants.
    sid.nudge_registration = [this] {
        account::nudge_registration([d = daemons] { return d->get(); }, workers.token());
    };
    sid.claim_held_invite = [this] {
        if (invite_claimer) invite_claimer->claim();
    };
    // The windows in their signed-in form: the sign-in window goes, the
    // companion's signed-out hold is lifted and it comes forward.
    sid.show_signed_in_ui = [&app] {
        run_on_main([&app] {
            app.s_->host->close_window("login");
            if (app.s_->generation->load() == 2 && app.s_->aquarium) app.s_->aquarium->signed_in();
            app.show_companion();
            app.refresh_menu();
        });
    };
    return sid;
}

// A link of the program's scheme, from the start arguments or a second start.
void Application::handle_deep_link(const std::string& url) {
    // Sign-in and referral links carry one-time codes: never logged whole.
    app_log().info("deep link: received {}", deep_link_for_log(url));
    if (account::is_auth_link(url)) {
        auto hold = [this](const std::string& code) { (void)s_->hold_invite(*this, code, referrals::Via::SignIn); };
        account::handle_auth_link({s_->sign_in_deps(*this), s_->pending_sign_in, [this] { surface_app(); }, hold},
                                  s_->host.get(), url);
        return;
    }
    if (auto code = account::referrals::referral_link_code(url)) {
        if (!s_->hold_invite(*this, *code, referrals::Via::Link)) return;
        if (s_->invite_claimer)
            s_->workers.spawn("invite claim", [c = s_->invite_claimer] { c->claim(); });
        surface_app();
        return;
    }
    if (auto page = dashboard_link_page(url)) {
        request_open_settings(page->empty() ? std::nullopt : std::optional<std::string>(*page));
        return;
    }
    app_log().warn("unhandled deep link path: {}", deep_link_for_log(url));
}

// A second start: its link (when it carries one) is acted on, and the
// program comes forward: the sign-in when a finished onboarding finds no
// session, the onboarding while it runs, else the companion and the
// dashboard, raised and focused (the menu launcher is how a user asks for
// a window; nothing already open is hidden). Its other arguments are not
// looked at.
void Application::on_handoff(std::vector<std::string> args) {
    auto link = deep_link_from_args(args);
    run_on_main([this, link] {
        app_log().info("second start handed over{}", link ? " a deep link" : "");
        if (link) {
            handle_deep_link(*link);
            if (dashboard_link_page(*link)) return;
        }
        if (s_->onboarding->is_complete() && s_->gate->needs_sign_in()) {
            apply_signed_out_state();
        } else if (!s_->onboarding->is_complete() && s_->host->has_window("onboarding")) {
            s_->host->show_window("onboarding", true);
        } else {
            show_companion();
            request_open_settings(std::nullopt);
        }
    });
}

// After an installed update: the exit path, then the new program in place
// of this one. A new program that cannot be started is found before
// anything stops: the daemon comes back and this program keeps running,
// with the failure told in-app.
void Application::restart_after_install() {
    updater::RestartDeps d;
    d.program = program_path();
    d.argv = s_->argv;
    d.daemon_program = daemon_program();
    d.keep_running = [this](const std::string&) {
        if (s_->supervisor) s_->supervisor->release_update_pause();
        s_->messages->post("The update was installed but Tarnwick could not restart into it. Quit and start "
                           "Tarnwick again to finish the update.",
                           std::string("update"));
    };
    d.record_restart = [this] {
        s_->exit_reason.set("update_restart");
        // Sent before the restart, or kept for the new program's first sends.
        lifecycle_log().info("event updater_restart {}", nlohmann::json{{"from_version", kVersion}}.dump());
        s_->analytics->flush_with_timeout("updater_restart", {{"from_version", kVersion}}, std::chrono::milliseconds(900));
    };
    d.on_main = [](std::function<void()> job) { run_on_main(std::move(job)); };
    d.exit_path = [this] {
        exit_path();
        s_->instance.reset();  // the new program takes the instance lock
    };
    d.quit_loop = [] { gtk_main_quit(); };
    (void)updater::restart_into_installed(std::move(d));
}

// One update attempt with this run's settings; the caller holds the update lock.
Result<updater::Outcome> Application::State::update_once(const std::string& trigger) {
    updater::UpdateDeps d;
    d.trigger = trigger;
    d.query_flags = analytics::raw_flags_query([id = distinct_id] { return id->get(); });
    d.capture = analytics::capture_function(analytics);
    d.settings = updater::read_update_settings(config::config_path());
    d.current_version = kVersion;
    d.program = program_path().value_or(fs::path());
    d.data_folder = data_folder;
    d.test_mode = config::is_e2e_mode();
    d.loopback_http = d.test_mode;
    d.managed_auto_update = [] { return managed::current_policy()->auto_update; };
    d.hold_daemon = [this] {
        if (!supervisor) return;
        supervisor->begin_update_pause();
        supervisor->stop_daemon();
        sidecar::Supervisor::wait_for_port_free(*daemon_port, daemons->configured_port(), std::chrono::seconds(3));
    };
    d.release_daemon = [this] {
        if (supervisor) supervisor->release_update_pause();
    };
    auto r = d.program.empty() ? Result<updater::Outcome>(fail("the program's own path is unknown"))
                               : updater::run_update(d);
    if (!r && supervisor) supervisor->release_update_pause();
    return r;
}

}  // namespace tarnwick::gui
