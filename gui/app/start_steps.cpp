#include "gui/app/start_steps.h"

#include <array>

#include "gui/app/context.h"
#include "core/settings/config.h"
#include "gui/handlers/first_flags.h"
#include "gui/rewrite/orchestrator.h"

namespace tarnwick::gui {

namespace {

using enum Part;

// Each step is handed its feature's part of the run, the shared services and
// what it reads of the other features; no step is handed the whole state.
RewritePeers rewrite_peers(AppState& s) {
    return {s.onboarding, s.controls, s.dictation, s.edit, s.quib, s.companion};
}
DictationPeers dictation_peers(AppState& s) { return {s.controls, s.rewriting, s.edit, s.quib, s.companion}; }
// The rewrite keeps its prompts for the harness in an end-to-end run only.
rewrite::PromptSlot* test_prompts(AppState& s) { return config::is_e2e_mode() ? s.tests.prompts.get() : nullptr; }

// Every page command, each feature's from its own wiring, before the first
// page loads.
void page_commands_step(AppContext& cx, AppState& s) {
    register_daemon_page_commands(s.shared, s.daemon);
    register_desktop_commands(cx, s.shared, s.controls);
    register_shell_page_commands(s.shared, s.shell);
    register_shortcut_page_commands(cx, s.shared, s.controls, {s.rewriting, s.dictation});
    register_analytics_page_commands(s.shared, s.tests.observations);
    register_bug_report_step(s.shared, s.daemon, s.shell);
    register_account_window_commands(s.shared, s.account);
    register_dictation_page_commands(s.shared, s.dictation);
    register_onboarding_page_commands(cx, s.shared, s.onboarding, s.companion);
    wire_companion_commands(cx, s.shared, s.companion, {s.rewriting, s.controls, s.dictation});
    register_referral_page_commands(cx, s.shared);
    register_usage_page_command(s.shared, s.daemon);
    register_sign_in_page_commands(cx, s.shared, s.account);
    register_data_reset_step(cx, s.shared, {s.daemon, s.onboarding, s.rewriting, s.companion});
    register_import_page_commands(s.shared);
    register_update_message_action(cx, s.shared, s.shell);
    register_game_scores(s.shared);
}

// The harness's listener sees each feature's part read-only.
void test_control_step(AppContext& cx, AppState& s) {
    wire_test_control(cx, {s.shared, s.daemon, s.onboarding, s.dictation, s.rewriting, s.quib, s.edit, s.companion, s.tests});
}

// Each step is a function of its feature's *_wiring.cpp (see context.h).
constexpr std::array kSteps = {
    // The host's own commands, which the host answers from its first page on.
    StartStep{"register_shell_commands_step",
              [](AppContext& cx, AppState& s) { register_shell_commands_step(cx, s.shared, s.shell, s.onboarding, s.controls); },
              parts(shell_commands)},
    // The windows' host: events and pages go through it from here on.
    StartStep{"wire_host",
              [](AppContext& cx, AppState& s) { wire_host(cx, s.shared, s.shell, s.daemon, test_event_recorder(s.tests)); },
              parts(host), parts(shell_commands)},
    // A first start asks the flag service now; the surface choice waits a little.
    StartStep{"ask_first_flags", [](AppContext&, AppState& s) { ask_first_flags(s.shared); }, parts(first_flags)},
    // The daemon starts before any window can ask for it.
    StartStep{"wire_daemon_supervision",
              [](AppContext&, AppState& s) { wire_daemon_supervision(s.shared, s.daemon, s.onboarding, s.shell); },
              parts(daemon), parts(host)},
    // The launch's surface is decided now, the first flags waited for at most 800 ms.
    StartStep{"choose_surface", [](AppContext&, AppState& s) { (void)s.shared.first_flags->choose(); }, parts(surface),
              parts(first_flags)},
    // Ctrl-C and termination end the run through stop().
    StartStep{"watch_termination", [](AppContext& cx, AppState& s) { watch_termination(cx, s.shell); }},
    // The sound thread, with the settings' two switches.
    StartStep{"start_sounds", [](AppContext&, AppState& s) { start_sounds(s.shared); }},
    // The last run's end, then this run's heartbeat record.
    StartStep{"record_previous_run", [](AppContext& cx, AppState& s) { record_previous_run(cx, s.shared, s.shell); }},
    // Read by the tray, the open gate and the first window.
    StartStep{"wire_onboarding",
              [](AppContext& cx, AppState& s) { wire_onboarding(cx, s.shared, s.onboarding, {s.controls, s.companion}); },
              parts(onboarding), parts(host)},
    // The status-area menu, built from the onboarding record and the window plan.
    StartStep{"wire_tray", [](AppContext& cx, AppState& s) { wire_tray(cx, s.shared, s.shell); }, parts(tray),
              parts(host, onboarding)},
    // A change of the settings files is read once and rebuilds the tray menu.
    StartStep{"watch_settings", [](AppContext& cx, AppState& s) { watch_settings(cx, s.shared); }, 0, parts(tray)},
    // A theme change rebuilds the tray menu.
    StartStep{"watch_theme", [](AppContext& cx, AppState& s) { watch_theme(cx, s.shared, s.shell); }, 0, parts(tray)},
    // The daemon learns whether onboarding runs.
    StartStep{"publish_onboarding_active", [](AppContext& cx, AppState&) { cx.publish_onboarding_active(); }, 0,
              parts(onboarding, daemon)},
    // The daemon's health reaches the pages and the tray.
    StartStep{"start_health_loop", [](AppContext&, AppState& s) { start_health_loop(s.daemon); }, 0, parts(daemon, host, tray)},
    // 5 s after start, then hourly (only with an update server).
    StartStep{"wire_update_checks", [](AppContext& cx, AppState& s) { wire_update_checks(cx, s.shared, s.shell); }},
    // Remote flags now, then every 30 minutes.
    StartStep{"start_flag_refresh", [](AppContext&, AppState& s) { start_flag_refresh(s.shared, s.daemon); }, 0, parts(daemon)},
    // The desktop hands tarnwick:// links to this program.
    StartStep{"register_link_handler", [](AppContext&, AppState& s) { register_link_handler(s.shared); }},
    // The session restored from the keyring, then refreshed every 3 minutes.
    StartStep{"wire_session_keeper", [](AppContext& cx, AppState& s) { wire_session_keeper(cx, s.shared, s.account); }, 0,
              parts(host)},
    // Launch at login, off the start's path.
    StartStep{"reconcile_autostart", [](AppContext&, AppState& s) { reconcile_autostart(s.shared, s.shell); }},
    // What changed since the last version, once per launch.
    StartStep{"start_update_notice", [](AppContext&, AppState& s) { start_update_notice(s.shared, s.onboarding); }, 0,
              parts(host, onboarding)},
    // The rewrite sessions, the caret overlay and the rewrite key's poller.
    StartStep{"wire_rewrite",
              [](AppContext& cx, AppState& s) { wire_rewrite(cx, s.shared, s.rewriting, rewrite_peers(s), test_prompts(s)); },
              parts(rewrite), parts(host, onboarding)},
    // The edit pad at the field.
    StartStep{"wire_edit_mode", [](AppContext& cx, AppState& s) { wire_edit_mode(cx, s.shared, s.edit, s.rewriting, s.controls); },
              parts(edit), parts(host, rewrite)},
    // The rewrite key's double tap and hold, the pad's Enter.
    StartStep{"wire_key_gestures", [](AppContext& cx, AppState& s) { wire_key_gestures(cx, s.shared, s.rewriting, rewrite_peers(s)); },
              parts(gestures), parts(rewrite, edit)},
    // The quib beside the focused field, its window and its focus hook.
    StartStep{"wire_field_quib",
              [](AppContext& cx, AppState& s) { wire_field_quib(cx, s.shared, s.quib, {s.rewriting, s.edit, s.dictation}); },
              parts(quib), parts(host)},
    // The inline rewrite's desktop-wide chord.
    StartStep{"wire_fallback_chord",
              [](AppContext& cx, AppState& s) { wire_fallback_chord(cx, s.shared, s.rewriting, rewrite_peers(s)); },
              parts(chord), parts(rewrite, edit)},
    // The dictation key's poller and, while dictation is on, its pipeline.
    StartStep{"wire_dictation",
              [](AppContext& cx, AppState& s) { wire_dictation(cx, s.shared, s.dictation, dictation_peers(s)); },
              parts(dictation), parts(host)},
    // The quib's loop, whose thread reads the dictation's state: it starts
    // once that exists, so that no thread reads it while it is being made.
    StartStep{"start_field_quib_tracking",
              [](AppContext&, AppState& s) { start_field_quib_tracking(s.shared, s.quib, s.dictation); }, 0,
              parts(quib, dictation)},
    // The daemon's ready nudges as in-app messages.
    StartStep{"start_nudge_delivery",
              [](AppContext& cx, AppState& s) {
                  start_nudge_delivery(cx, s.shared, {s.account, s.controls, s.rewriting, s.dictation});
              },
              0, parts(host, daemon)},
    // The referral programme's progress messages.
    StartStep{"start_referral_progress", [](AppContext& cx, AppState& s) { start_referral_progress(cx, s.shared); }, 0,
              parts(host)},
    // The chat panel or the aquarium, once for this launch.
    StartStep{"wire_companion", [](AppContext& cx, AppState& s) { wire_companion(cx, s.shared, s.companion, s.quib); },
              parts(companion), parts(host, surface)},
    // Every page command, before the first page loads.
    StartStep{"wire_commands", page_commands_step, parts(page_commands),
              parts(daemon, onboarding, rewrite, edit, chord, dictation, companion)},
    // Under an end-to-end test only: the harness's listener, once every command is served.
    StartStep{"wire_test_control", test_control_step, 0, parts(page_commands)},
    // The windows, hidden, their pages loading.
    StartStep{"create_windows",
              [](AppContext& cx, AppState& s) { create_windows(cx, s.shared, s.companion, {s.daemon, s.onboarding, s.shell}); },
              parts(windows), parts(host, onboarding, companion, page_commands)},
    // Focusing the companion checks the daemon's health again.
    StartStep{"install_health_recheck", [](AppContext&, AppState& s) { install_health_recheck(s.shared, s.daemon); }, 0,
              parts(daemon, windows)},
    // A second start hands its command line to this run.
    StartStep{"serve_later_starts", [](AppContext& cx, AppState& s) { serve_later_starts(cx, s.shell); }, 0,
              parts(page_commands, windows)},
    // What the user sees of this start.
    StartStep{"show_first_window", [](AppContext& cx, AppState& s) { show_first_window(cx, s.shared, s.onboarding); }, 0,
              parts(windows, onboarding, companion)},
    // A tarnwick:// link the program was started with.
    StartStep{"handle_start_links", [](AppContext& cx, AppState& s) { handle_start_links(cx, s.shared, s.companion); }, 0,
              parts(windows, page_commands)},
};

constexpr const char* kPartNames[] = {"shell_commands", "host",   "first_flags", "daemon",    "surface",
                                      "onboarding",     "tray",   "rewrite",     "edit",      "gestures",
                                      "quib",           "chord",  "dictation",   "companion", "page_commands",
                                      "windows"};

}  // namespace

std::span<const StartStep> start_steps() { return kSteps; }

std::optional<std::string> start_order_fault(std::span<const StartStep> steps) {
    std::uint32_t made = 0;
    for (const StartStep& step : steps) {
        if (const std::uint32_t missing = step.needs & ~made) {
            std::string names;
            for (unsigned bit = 0; bit < std::size(kPartNames); ++bit)
                if (missing & (std::uint32_t{1} << bit)) names += (names.empty() ? "" : ", ") + std::string(kPartNames[bit]);
            return std::string(step.name) + " needs " + names + ", which no earlier step makes";
        }
        made |= step.makes;
    }
    return std::nullopt;
}

}  // namespace tarnwick::gui
