#include "gui/app/start_steps.h"

#include "gui/app/context.h"
#include "core/settings/config.h"
#include "gui/handlers/first_flags.h"
#include "gui/rewrite/orchestrator.h"

namespace tarnwick::gui {

namespace {

// Each step is handed its feature's part of the run, the shared services and
// what it reads of the other features; no step is handed the whole state.
RewritePeers rewrite_peers(AppState& s) {
    return {s.onboarding, s.controls, s.dictation, s.edit, s.quib, s.companion, s.account};
}
// The account's actions reach the windows a sign-in or sign-out changes.
AccountPeers account_peers(AppState& s) { return {s.shared, s.account, s.daemon, s.onboarding, s.companion, s.edit}; }
DictationPeers dictation_peers(AppState& s) { return {s.controls, s.rewriting, s.edit, s.quib, s.companion}; }
// The rewrite keeps its prompts for the harness in an end-to-end run only.
rewrite::PromptSlot* test_prompts(AppState& s) { return config::is_e2e_mode() ? s.tests.prompts.get() : nullptr; }

// The actions several features call, each made of the parts it acts on and
// handed on its own to the steps that call it.
struct SharedActions {
    ExitAction exit;
    TrayActions tray;
    AccountActions account;
    DashboardGate dashboard;
    LinkActions links;
    KeyActions keys;
};

SharedActions shared_actions(AppState& s) {
    const ExitAction exit{s.shared, s.shell, s.daemon};
    const TrayActions tray{s.shared, s.shell, s.onboarding, s.companion, s.account};
    const AccountActions account{account_peers(s), tray};
    const DashboardGate dashboard{s.shared, s.onboarding, s.account, s.companion, account};
    const KeyActions keys{{s.shared, s.controls, s.rewriting, s.edit, s.dictation}};
    return {exit, tray, account, dashboard, {account, dashboard}, keys};
}

}  // namespace

// The two steps of this file that finish a part stand outside the unnamed
// namespace: a friend declaration can name only a function of a named one.
Ready<Part::page_commands> register_page_commands(
    const SharedActions& acts, AppState& s,
    After<Part::daemon, Part::onboarding, Part::rewrite, Part::edit, Part::chord, Part::dictation, Part::companion>);
Ready<Part::surface> choose_surface(SharedServices& sv, After<Part::first_flags>);

// Only register_page_commands finishes the page commands part: it alone makes the token.
template <>
class Finish<Part::page_commands> {
    friend decltype(register_page_commands) register_page_commands;
    static Ready<Part::page_commands> done() { return {}; }
};

// Every page command, each feature's from its own wiring, before the first
// page loads.
Ready<Part::page_commands> register_page_commands(
    const SharedActions& acts, AppState& s,
    After<Part::daemon, Part::onboarding, Part::rewrite, Part::edit, Part::chord, Part::dictation, Part::companion>) {
    register_daemon_page_commands(s.shared, s.daemon);
    register_desktop_commands(s.shared, s.controls);
    register_shell_page_commands(s.shared, s.shell);
    register_shortcut_page_commands(s.shared, s.controls, {s.rewriting, s.dictation});
    register_analytics_page_commands(s.shared, s.page_analytics);
    register_bug_report_step(s.shared, s.daemon, s.shell);
    register_account_window_commands(s.shared, s.account);
    register_dictation_page_commands(s.shared, s.dictation);
    register_onboarding_page_commands(s.shared, s.onboarding, s.companion);
    wire_companion_commands(s.shared, s.companion, {s.rewriting, s.controls, s.dictation, s.account, s.onboarding});
    register_referral_page_commands(account_peers(s));
    register_usage_page_command(s.shared, s.daemon);
    register_sign_in_page_commands(acts.account);
    register_data_reset_step(s.shared, {s.daemon, s.onboarding, s.rewriting, s.companion, acts.account});
    register_import_page_commands(s.shared);
    register_update_message_action(s.shared, s.shell, s.daemon);
    register_game_scores(s.shared);
    return Finish<Part::page_commands>::done();
}

// Only choose_surface finishes the surface part: it alone makes the token.
template <>
class Finish<Part::surface> {
    friend decltype(choose_surface) choose_surface;
    static Ready<Part::surface> done() { return {}; }
};

// The launch's surface is decided now, the first flags waited for at most 800 ms.
Ready<Part::surface> choose_surface(SharedServices& sv, After<Part::first_flags>) {
    (void)sv.first_flags->choose();
    return Finish<Part::surface>::done();
}

namespace {

// The daemon learns whether onboarding runs.
void publish_onboarding_active(SharedServices& sv, OnboardingState& onboarding, After<Part::onboarding, Part::daemon>) {
    gui::publish_onboarding_active(sv, onboarding);
}

// Under an end-to-end test only: the harness's listener, once every command
// is served; it sees each feature's part read-only.
void start_test_control(AppState& s, After<Part::page_commands>) {
    wire_test_control({s.shared, s.daemon, s.onboarding, s.dictation, s.rewriting, s.quib, s.edit, s.companion,
                           s.page_analytics, s.tests});
}

// What the features' steps rely on of the shell's.
struct ShellReady {
    Ready<Part::host> host;
    Ready<Part::daemon> daemon;
    Ready<Part::surface> surface;
    Ready<Part::onboarding> onboarding;
};

// The host, the daemon, the run's records, onboarding and the tray, the
// watches, the updates, the session and launch at login.
ShellReady start_shell(const SharedActions& acts, AppState& s) {
    // The host's own commands, which the host answers from its first page on.
    const auto shell_commands = register_shell_commands_step(s.shared, s.shell, s.onboarding, s.controls, acts.tray,
                                                             acts.dashboard, acts.keys);
    // The windows' host: events and pages go through it from here on.
    const auto host = wire_host(acts.exit, acts.tray, s.shared, s.shell, s.daemon, test_event_recorder(s.tests), shell_commands);
    // A first start asks the flag service now; the surface choice waits a little.
    const auto first_flags = ask_first_flags(s.shared);
    // The daemon starts before any window can ask for it.
    const auto daemon = wire_daemon_supervision(s.shared, s.daemon, s.onboarding, s.shell, host);
    const auto surface = choose_surface(s.shared, first_flags);
    // Ctrl-C and termination end the run through stop().
    watch_termination(s.shared, s.shell, s.daemon);
    // The sound thread, with the settings' two switches.
    start_sounds(s.shared);
    // The last run's end, then this run's heartbeat record.
    record_previous_run(s.shared, s.shell);
    // Read by the tray, the open gate and the first window.
    const auto onboarding = wire_onboarding(acts.tray, s.shared, s.onboarding, {s.controls, s.companion}, host);
    // The status-area menu, built from the onboarding record and the window plan.
    const auto tray = wire_tray(acts.tray, acts.exit, acts.dashboard, {host, onboarding});
    // A change of the settings files is read once and rebuilds the tray menu;
    // so does a change of the desktop's theme.
    watch_settings(acts.tray, s.shared, tray);
    watch_theme(acts.tray, s.shared, s.shell, tray);
    publish_onboarding_active(s.shared, s.onboarding, {onboarding, daemon});
    // The daemon's health reaches the pages and the tray.
    start_health_loop(s.daemon, {daemon, host, tray});
    // 5 s after start, then hourly (only with an update server).
    wire_update_checks(s.shared, s.shell, s.daemon);
    // Remote flags now, then every 30 minutes.
    start_flag_refresh(s.shared, s.daemon, daemon);
    // The desktop hands tarnwick:// links to this program.
    register_link_handler(s.shared);
    // The session restored from the keyring, then refreshed every 3 minutes.
    wire_session_keeper(acts.account, host);
    // Launch at login, off the start's path.
    reconcile_autostart(s.shared, s.shell);
    // What changed since the last version, once per launch.
    start_update_notice(s.shared, s.onboarding, {host, onboarding});
    return {host, daemon, surface, onboarding};
}

// What the windows' steps rely on of the features'.
struct FeaturesReady {
    Ready<Part::companion> companion;
    Ready<Part::page_commands> page_commands;
};

// The features: the rewrite, the edit pad, the quib, dictation, the nudges,
// the referral messages and the companion, then every page command.
FeaturesReady start_features(const SharedActions& acts, AppState& s, const ShellReady& shell) {
    const auto [host, daemon, surface, onboarding] = shell;
    // The rewrite sessions, the caret overlay and the rewrite key's poller.
    const auto rewrite = wire_rewrite(acts.account, s.shared, s.rewriting, rewrite_peers(s), test_prompts(s), {host, onboarding});
    // The edit pad at the field.
    const auto edit = wire_edit_mode(s.shared, s.edit, s.rewriting, s.controls, {host, rewrite});
    // The rewrite key's double tap and hold, the pad's Enter.
    wire_key_gestures(acts.account, s.shared, s.rewriting, rewrite_peers(s), {rewrite, edit});
    // The quib beside the focused field, its window and its focus hook.
    const auto quib = wire_field_quib(s.shared, s.quib, {s.rewriting, s.edit, s.dictation, s.onboarding}, {host, onboarding});
    // The inline rewrite's desktop-wide chord.
    const auto chord = wire_fallback_chord(s.shared, s.rewriting, rewrite_peers(s), {rewrite, edit});
    // The dictation key's poller and, while dictation is on, its pipeline.
    const auto dictation = wire_dictation(s.shared, s.dictation, dictation_peers(s), test_dictation_recorder(s.tests), host);
    // The quib's loop, whose thread reads the dictation's state: it starts
    // once that exists, so that no thread reads it while it is being made.
    start_field_quib_tracking(s.shared, s.quib, s.dictation, {quib, dictation});
    // The daemon's ready nudges as in-app messages.
    start_nudge_delivery(s.shared, {s.account, s.controls, s.rewriting, s.dictation, s.onboarding}, {host, daemon, onboarding});
    // The referral programme's progress messages.
    start_referral_progress(account_peers(s), host);
    // The chat panel or the aquarium, once for this launch.
    const auto companion = wire_companion(s.shared, s.companion, s.quib, s.account, s.onboarding, {host, surface, onboarding});
    const auto page_commands = register_page_commands(acts, s, {daemon, onboarding, rewrite, edit, chord, dictation, companion});
    return {companion, page_commands};
}

}  // namespace

void run_start_steps(AppState& s) {
    const SharedActions acts = shared_actions(s);
    const ShellReady shell = start_shell(acts, s);
    const auto [companion, page_commands] = start_features(acts, s, shell);
    start_test_control(s, page_commands);
    // The windows, hidden, their pages loading.
    const auto windows = create_windows(s.shared, s.companion, {s.daemon, s.onboarding, s.shell, s.account, s.dictation},
                                        {shell.host, shell.onboarding, companion, page_commands});
    // Focusing the companion checks the daemon's health again.
    install_health_recheck(s.shared, s.daemon, {shell.daemon, windows});
    // A second start hands its command line to this run.
    serve_later_starts(acts.keys, acts.links, s.shell, {page_commands, windows});
    // What the user sees of this start.
    show_first_window(acts.dashboard, s.shared, s.onboarding, s.companion, {windows, shell.onboarding, companion});
    // A tarnwick:// link the program was started with.
    handle_start_links(acts.links, s.shared, s.companion, {windows, page_commands});
}

}  // namespace tarnwick::gui
