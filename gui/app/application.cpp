#include "gui/app/application.h"

#include <gtk/gtk.h>

#include <chrono>

#include "gui/app/context.h"
#include "gui/app/start_steps.h"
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
#include "gui/shell/portal_shortcuts.h"
#include "gui/shell/single_instance.h"
#include "gui/sidecar/health.h"
#include "gui/sidecar/supervisor.h"
#include "gui/transcription/capture.h"
#include "gui/transcription/dictation.h"
#include "platform/linux/focus_events.h"

namespace tarnwick::gui {

Application::Application(std::vector<std::string> argv, std::unique_ptr<SingleInstance> instance)
    : s_(std::make_unique<AppState>()) {
    s_->shared.argv = std::move(argv);
    s_->shell.instance = std::move(instance);
}

Application::~Application() {
    stop();
    s_.reset();
}

// ---------------------------------------------------------------------------
// Start-up: the run's folders and session, then the steps of start_steps.cpp
// in their order, each taking what it needs an earlier one to have made.

void Application::start() {
    s_->shared.data_folder = lifecycle::data_folder(s_->shared.settings_source->load());
    s_->shared.app_data = lifecycle::app_data_folder();
    s_->account.signed_in_at_launch = !s_->shared.gate->needs_sign_in();
    if (diag::enabled())
        log::add_event_observer(log::Level::warn, [ring = s_->shared.recent_logs](log::Level l, std::string_view target,
                                                                           std::string_view m) { ring->push(l, target, m); });

    // The steps in their order, which the compiler keeps (start_steps.cpp).
    run_start_steps(*s_);
    app_log().info("tarnwick {} started", kVersion);
}

// ---------------------------------------------------------------------------
// Shut-down: the start-up in reverse.

void Application::stop() {
    if (stopped_) return;
    stopped_ = true;
    // From here on this thread also waits for threads to end: one waiting
    // for its answer meanwhile (a window's state, a window made) gives up
    // after two seconds rather than holding that wait, and the quit, for good.
    const MainThreadQuit quit(std::chrono::seconds(2));
    // The panel's threads wait for this thread in their window calls: it
    // keeps turning until they have let go.
    if (s_->companion.aquarium) s_->companion.aquarium->stop();
    if (s_->companion.glass) s_->companion.glass->stop();
    if (s_->companion.panel) {
        s_->companion.panel->stop();
        turn_main_until([panel = s_->companion.panel] { return !panel->busy(); }, std::chrono::seconds(3));
    }
    // The pages' commands under way end while this thread still answers
    // their window calls (the aquarium's asks whether a window shows); a
    // command asking the sound server for its devices answers at once.
    transcription::audio::end_device_waits();
    if (s_->shared.host) s_->shared.host->end_commands(std::chrono::seconds(3));
    exit_path(s_->shared, s_->shell, s_->daemon);  // heartbeat record gone, daemon stopped, the quit reported
    s_->quib.focus_events.reset();                      // no more focus changes from the accessibility bus
    s_->shell.instance.reset();                          // later starts are no longer served
    if (s_->tests.control) s_->tests.control.reset();  // the harness's listener ends
    if (s_->dictation.engine) s_->dictation.engine->stop();  // presses, link and microphone end
    if (s_->controls.portal_shortcuts) s_->controls.portal_shortcuts->stop();  // no more desktop keys; a wait for its dialog ends
    // Every loop and job of the run ends (within a second); this thread
    // answers the window calls they make meanwhile.
    stop_and_join_answering(s_->shared.workers, std::chrono::seconds(3));
    s_->daemon.health.reset();                            // the health loop and the supervisor: their threads are
    s_->daemon.supervisor.reset();                        //   joined here, while the host they notify still exists
    s_->daemon.services = {};
    s_->onboarding.push.reset();                   // its worker ends before the host goes
    if (s_->rewriting.chord) s_->rewriting.chord.reset();              // the desktop-wide chord is released
    if (s_->shell.heartbeat_source != 0) g_source_remove(s_->shell.heartbeat_source);
    s_->shell.heartbeat_source = 0;
    for (auto id : s_->shell.signal_sources) g_source_remove(id);
    s_->shell.signal_sources.clear();
    if (GtkSettings* settings = gtk_settings_get_default())
        for (auto id : s_->shell.theme_handlers) g_signal_handler_disconnect(settings, id);
    s_->shell.theme_handlers.clear();
    s_->shared.settings_source->stop_watching();
    s_->shell.tray.reset();
    s_->shared.host.reset();                              // the windows and their page processes
    s_->controls.portal_shortcuts.reset();                  // after the commands that may still hold it
    s_->shared.analytics->stop();                         // a send under way cut short; what is not delivered is kept
}

}  // namespace tarnwick::gui
