#include "gui/app/start_steps.h"

#include <array>

#include "gui/app/context.h"
#include "core/settings/config.h"
#include "gui/handlers/first_flags.h"
#include "gui/rewrite/orchestrator.h"

namespace tarnwick::gui {

namespace {

using enum Part;

void choose_surface(AppContext& cx) { (void)cx.s.shared.first_flags->choose(); }
void publish_onboarding_active(AppContext& cx) { cx.publish_onboarding_active(); }

// Each step is handed its feature's part of the run, the shared services and
// what it reads of the other features; no step is handed the whole state.
RewritePeers rewrite_peers(AppState& s) {
    return {s.onboarding, s.controls, s.dictation, s.edit, s.quib, s.companion};
}
DictationPeers dictation_peers(AppState& s) { return {s.controls, s.rewriting, s.edit, s.quib, s.companion}; }
// The rewrite keeps its prompts for the harness in an end-to-end run only.
rewrite::PromptSlot* test_prompts(AppState& s) { return config::is_e2e_mode() ? s.tests.prompts.get() : nullptr; }

// Each step is a function of its feature's *_wiring.cpp (see context.h).
constexpr std::array kSteps = {
    // The host's own commands, which the host answers from its first page on.
    StartStep{"register_shell_commands_step", register_shell_commands_step, parts(shell_commands)},
    // The windows' host: events and pages go through it from here on.
    StartStep{"wire_host", wire_host, parts(host), parts(shell_commands)},
    // A first start asks the flag service now; the surface choice waits a little.
    StartStep{"ask_first_flags", [](AppContext& cx) { ask_first_flags(cx.s.shared); }, parts(first_flags)},
    // The daemon starts before any window can ask for it.
    StartStep{"wire_daemon_supervision",
              [](AppContext& cx) { wire_daemon_supervision(cx.s.shared, cx.s.daemon, cx.s.onboarding, cx.s.shell); },
              parts(daemon), parts(host)},
    // The launch's surface is decided now, the first flags waited for at most 800 ms.
    StartStep{"choose_surface", choose_surface, parts(surface), parts(first_flags)},
    // Ctrl-C and termination end the run through stop().
    StartStep{"watch_termination", watch_termination},
    // The sound thread, with the settings' two switches.
    StartStep{"start_sounds", start_sounds},
    // The last run's end, then this run's heartbeat record.
    StartStep{"record_previous_run", record_previous_run},
    // Read by the tray, the open gate and the first window.
    StartStep{"wire_onboarding",
              [](AppContext& cx) { wire_onboarding(cx, cx.s.shared, cx.s.onboarding, {cx.s.controls, cx.s.companion}); },
              parts(onboarding), parts(host)},
    // The status-area menu, built from the onboarding record and the window plan.
    StartStep{"wire_tray", [](AppContext& cx) { wire_tray(cx, cx.s.shared, cx.s.shell); }, parts(tray), parts(host, onboarding)},
    // A change of the settings files is read once and rebuilds the tray menu.
    StartStep{"watch_settings", watch_settings, 0, parts(tray)},
    // A theme change rebuilds the tray menu.
    StartStep{"watch_theme", watch_theme, 0, parts(tray)},
    // The daemon learns whether onboarding runs.
    StartStep{"publish_onboarding_active", publish_onboarding_active, 0, parts(onboarding, daemon)},
    // The daemon's health reaches the pages and the tray.
    StartStep{"start_health_loop", [](AppContext& cx) { start_health_loop(cx.s.daemon); }, 0, parts(daemon, host, tray)},
    // 5 s after start, then hourly (only with an update server).
    StartStep{"wire_update_checks", [](AppContext& cx) { wire_update_checks(cx, cx.s.shared, cx.s.shell); }},
    // Remote flags now, then every 30 minutes.
    StartStep{"start_flag_refresh", [](AppContext& cx) { start_flag_refresh(cx.s.shared, cx.s.daemon); }, 0, parts(daemon)},
    // The desktop hands tarnwick:// links to this program.
    StartStep{"register_link_handler", register_link_handler},
    // The session restored from the keyring, then refreshed every 3 minutes.
    StartStep{"wire_session_keeper", [](AppContext& cx) { wire_session_keeper(cx, cx.s.shared, cx.s.account); }, 0, parts(host)},
    // Launch at login, off the start's path.
    StartStep{"reconcile_autostart", reconcile_autostart},
    // What changed since the last version, once per launch.
    StartStep{"start_update_notice", [](AppContext& cx) { start_update_notice(cx.s.shared, cx.s.onboarding); }, 0, parts(host, onboarding)},
    // The rewrite sessions, the caret overlay and the rewrite key's poller.
    StartStep{"wire_rewrite", [](AppContext& cx) { wire_rewrite(cx, cx.s.shared, cx.s.rewriting, rewrite_peers(cx.s), test_prompts(cx.s)); },
              parts(rewrite), parts(host, onboarding)},
    // The edit pad at the field.
    StartStep{"wire_edit_mode", [](AppContext& cx) { wire_edit_mode(cx, cx.s.shared, cx.s.edit, cx.s.rewriting, cx.s.controls); },
              parts(edit), parts(host, rewrite)},
    // The rewrite key's double tap and hold, the pad's Enter.
    StartStep{"wire_key_gestures", [](AppContext& cx) { wire_key_gestures(cx, cx.s.shared, cx.s.rewriting, rewrite_peers(cx.s)); },
              parts(gestures), parts(rewrite, edit)},
    // The quib beside the focused field, its window and its focus hook.
    StartStep{"wire_field_quib",
              [](AppContext& cx) { wire_field_quib(cx, cx.s.shared, cx.s.quib, {cx.s.rewriting, cx.s.edit, cx.s.dictation}); },
              parts(quib), parts(host)},
    // The inline rewrite's desktop-wide chord.
    StartStep{"wire_fallback_chord", [](AppContext& cx) { wire_fallback_chord(cx, cx.s.shared, cx.s.rewriting, rewrite_peers(cx.s)); },
              parts(chord), parts(rewrite, edit)},
    // The dictation key's poller and, while dictation is on, its pipeline.
    StartStep{"wire_dictation", [](AppContext& cx) { wire_dictation(cx, cx.s.shared, cx.s.dictation, dictation_peers(cx.s)); },
              parts(dictation), parts(host)},
    // The quib's loop, whose thread reads the dictation's state: it starts
    // once that exists, so that no thread reads it while it is being made.
    StartStep{"start_field_quib_tracking",
              [](AppContext& cx) { start_field_quib_tracking(cx.s.shared, cx.s.quib, cx.s.dictation); },
              0, parts(quib, dictation)},
    // The daemon's ready nudges as in-app messages.
    StartStep{"start_nudge_delivery",
              [](AppContext& cx) {
                  start_nudge_delivery(cx, cx.s.shared, {cx.s.account, cx.s.controls, cx.s.rewriting, cx.s.dictation});
              },
              0, parts(host, daemon)},
    // The referral programme's progress messages.
    StartStep{"start_referral_progress", [](AppContext& cx) { start_referral_progress(cx, cx.s.shared); }, 0, parts(host)},
    // The chat panel or the aquarium, once for this launch.
    StartStep{"wire_companion", [](AppContext& cx) { wire_companion(cx, cx.s.shared, cx.s.companion, cx.s.quib); },
              parts(companion), parts(host, surface)},
    // Every page command, before the first page loads.
    StartStep{"wire_commands", wire_commands, parts(page_commands),
              parts(daemon, onboarding, rewrite, edit, chord, dictation, companion)},
    // Under an end-to-end test only: the harness's listener, once every command is served.
    StartStep{"wire_test_control", wire_test_control, 0, parts(page_commands)},
    // The windows, hidden, their pages loading.
    StartStep{"create_windows",
              [](AppContext& cx) {
                  create_windows(cx, cx.s.shared, cx.s.companion, {cx.s.daemon, cx.s.onboarding, cx.s.shell});
              },
              parts(windows), parts(host, onboarding, companion, page_commands)},
    // Focusing the companion checks the daemon's health again.
    StartStep{"install_health_recheck", [](AppContext& cx) { install_health_recheck(cx.s.shared, cx.s.daemon); }, 0, parts(daemon, windows)},
    // A second start hands its command line to this run.
    StartStep{"serve_later_starts", [](AppContext& cx) { serve_later_starts(cx, cx.s.shell); }, 0, parts(page_commands, windows)},
    // What the user sees of this start.
    StartStep{"show_first_window", [](AppContext& cx) { show_first_window(cx, cx.s.shared, cx.s.onboarding); }, 0, parts(windows, onboarding, companion)},
    // A tarnwick:// link the program was started with.
    StartStep{"handle_start_links", [](AppContext& cx) { handle_start_links(cx, cx.s.shared, cx.s.companion); }, 0, parts(windows, page_commands)},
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
