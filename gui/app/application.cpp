#include "gui/app/application.h"

#include <gtk/gtk.h>

#include <chrono>

#include "gui/app/context.h"
#include "core/settings/diag.h"
#include "gui/account/model_gate.h"
#include "gui/aquarium/aquarium.h"
#include "gui/companion/panel.h"
#include "gui/e2e/control.h"
#include "gui/glass/layer.h"
#include "gui/handlers/first_flags.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "gui/inline/fallback_chord.h"
#include "gui/onboarding/active_push.h"
#include "gui/settings/source.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/app_info.h"
#include "gui/shell/link_handler.h"
#include "gui/shell/single_instance.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/dictation.h"
#include "platform/linux/focus_events.h"

namespace tarnwick::gui {

Application::Application(std::vector<std::string> argv, std::unique_ptr<SingleInstance> instance)
    : s_(std::make_unique<AppState>()), cx_(std::make_unique<AppContext>(*s_)) {
    s_->argv = std::move(argv);
    s_->instance = std::move(instance);
}

// The state goes before the context its services' callbacks hold.
Application::~Application() {
    stop();
    s_.reset();
}

// ---------------------------------------------------------------------------
// Start-up, in order. Each step is one line; later steps rely on earlier ones.
// Each step is a function of its feature's *_wiring.cpp (see context.h).

void Application::start() {
    s_->data_folder = lifecycle::data_folder(s_->settings_source->load());
    s_->app_data = lifecycle::app_data_folder();
    s_->signed_in_at_launch = !s_->gate->needs_sign_in();
    if (diag::enabled())
        log::add_event_observer(log::Level::warn, [ring = s_->recent_logs](log::Level l, std::string_view target,
                                                                           std::string_view m) { ring->push(l, target, m); });

    register_shell_commands_step(*cx_);  // the host's own commands, which the host answers from its first page on
    wire_host(*cx_);                 // the windows' host: events and pages go through it from here on
    ask_first_flags(*cx_);           // a first start asks the flag service now; the surface choice waits a little
    wire_daemon_supervision(*cx_);   // the daemon starts before any window can ask for it
    (void)s_->first_flags->choose();  // the launch's surface is decided now, the first flags waited for at most 800 ms
    watch_termination(*cx_);         // Ctrl-C and termination end the run through stop()
    start_sounds(*cx_);              // the sound thread, with the settings' two switches
    record_previous_run(*cx_);       // the last run's end, then this run's heartbeat record
    wire_onboarding(*cx_);           // read by the tray, the open gate and the first window
    wire_tray(*cx_);                 // the status-area menu, built from the onboarding record
    watch_settings(*cx_);            // a change of the settings files is read once and rebuilds the tray menu
    watch_theme(*cx_);               // a theme change rebuilds the tray menu
    cx_->publish_onboarding_active();  // the daemon learns whether onboarding runs
    start_health_loop(*cx_);         // the daemon's health reaches the pages and the tray
    wire_update_checks(*cx_);        // 5 s after start, then hourly (only with an update server)
    start_flag_refresh(*cx_);        // remote flags now, then every 30 minutes
    register_link_handler(*cx_);     // the desktop hands tarnwick:// links to this program
    wire_session_keeper(*cx_);       // the session restored from the keyring, then refreshed every 3 minutes
    reconcile_autostart(*cx_);       // launch at login, off the start's path
    start_update_notice(*cx_);       // what changed since the last version, once per launch
    wire_rewrite(*cx_);              // the rewrite sessions, the caret overlay and the rewrite key's poller
    wire_edit_mode(*cx_);            // the edit pad at the field
    wire_key_gestures(*cx_);         // the rewrite key's double tap and hold, the pad's Enter
    wire_field_quib(*cx_);           // the quib beside the focused field, its window and its focus hook
    wire_fallback_chord(*cx_);       // the inline rewrite's desktop-wide chord
    wire_dictation(*cx_);            // the dictation key's poller and, while dictation is on, its pipeline
    start_field_quib_tracking(*cx_);  // the quib's loop, which also watches the dictation
    start_nudge_delivery(*cx_);      // the daemon's ready nudges as in-app messages
    start_referral_progress(*cx_);   // the referral programme's progress messages
    wire_companion(*cx_);            // the chat panel or the aquarium, once for this launch
    wire_commands(*cx_);             // every page command, before the first page loads
    wire_test_control(*cx_);         // under an end-to-end test only: the harness's listener, once every command is served
    create_windows(*cx_);            // the windows, hidden, their pages loading
    install_health_recheck(*cx_);    // focusing the companion checks the daemon's health again
    serve_later_starts(*cx_);        // a second start hands its command line to this run
    show_first_window(*cx_);         // what the user sees of this start
    handle_start_links(*cx_);        // a tarnwick:// link the program was started with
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
        turn_main_until([panel = s_->panel] { return !panel->busy(); }, std::chrono::seconds(3));
    }
    cx_->exit_path();                // heartbeat record gone, daemon stopped, the quit reported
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

}  // namespace tarnwick::gui
