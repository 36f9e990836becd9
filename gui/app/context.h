// What the desktop program's wiring shares: the state of one run (every
// service and feature object it owns, made by the start-up's steps) and the
// context each step of a `*_wiring.cpp` file is handed. `Application`
// (application.cpp) runs the steps in order and undoes them in the reverse
// order; nothing here is reachable from outside gui/app. Only what these two
// types hold by value is included here; each wiring file includes the
// headers of the features it wires.
#pragma once

#include <glib.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json_fwd.hpp>
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "core/account/auth_sign_in.h"
#include "core/account/listener_proof.h"
#include "core/desktop/flags.h"
#include "core/settings/diag.h"
#include "gui/commands/command.h"
#include "gui/handlers/daemon_services.h"
#include "gui/host/main_thread.h"
#include "gui/shell/key_commands.h"
#include "gui/shell/lifecycle.h"
#include "gui/app/start_steps.h"
#include "gui/shell/tray_menu.h"
#include "platform/linux/focus_events.h"
#include "platform/linux/sway_outputs.h"
#include "platform/platform.h"

namespace tarnwick::gui {
class AssetTable;
class DistinctId;
class FallbackChord;
class PortalShortcuts;
class ObservationSlot;
class SingleInstance;
class Tray;
class WebviewHost;
using LaunchGeneration = std::atomic<std::uint8_t>;
namespace account {
class ModelGate;
class SignedInState;
struct SignInDeps;
namespace referrals {
class HeldInviteClaimer;
struct InviteDeps;
struct ProgressDeps;
struct ServiceDeps;
}  // namespace referrals
}  // namespace account
namespace analytics {
class Analytics;
struct AnalyticsSettings;
}  // namespace analytics
namespace aquarium { class Aquarium; }
namespace autostart { class Autostart; }
namespace chat {
class ChatClientCache;
class ChatHistory;
class GenerationRegistry;
class LiveReplies;
class ToolConfirmations;
}  // namespace chat
namespace companion_panel { class Panel; }
namespace e2e {
class ControlListener;
class GuideEvents;
class Ring;
}  // namespace e2e
namespace edit_mode { class EditMode; }
namespace field_quib { class FieldQuib; }
namespace glass { class GlassLayer; }
namespace handlers {
class FirstFlagAnswer;
struct RecordingFlags;
}  // namespace handlers
namespace inline_rewrite {
class CaretOverlay;
class KeyGestures;
class RewriteSessions;
}  // namespace inline_rewrite
namespace onboarding {
struct FlowDeps;
class OnboardingActivePusher;
class OnboardingFlow;
class OnboardingStore;
}  // namespace onboarding
namespace referrals { enum class Via; }
namespace rewrite {
class ModelSide;
class PrewarmThrottle;
class PromptSlot;
class StyleLearner;
}  // namespace rewrite
namespace sfx { class SoundThread; }
namespace shortcut_keys { struct KeyState; }
namespace transcription {
class Dictation;
class DictationSwitch;
namespace vocab { class VocabCache; }
}  // namespace transcription
namespace updater {
enum class Outcome;
struct UpdateSettings;
}  // namespace updater
namespace usage_stats { class UsageCounters; }
}  // namespace tarnwick::gui

namespace tarnwick::gui {

namespace fs = std::filesystem;

inline const log::Logger& app_log() {
    static const auto l = log::get("tarnwick_lib");
    return l;
}
inline const log::Logger& lifecycle_log() {
    static const auto l = log::get("tarnwick_lib::lifecycle");
    return l;
}
inline const log::Logger& tray_log() {
    static const auto l = log::get("tarnwick_lib::tray");
    return l;
}

// Asks the main thread and waits for its answer; during the quit, a wait
// the main thread leaves unanswered past the quit's patience answers no
// answer (the type's empty value) instead (wait_on_main).
template <class F>
auto on_main_and_wait(F fn) -> decltype(fn()) {
    return wait_on_main(std::move(fn), decltype(fn()){});
}

// The program's analytics: the settings read for each event, the
// installation's id and this launch's companion generation on every event.
// The analytics service as the settings name it, read again only after the
// files changed.
std::function<std::optional<analytics::AnalyticsSettings>()> analytics_settings_reader(
    std::shared_ptr<const settings::SettingsSource> settings);

std::shared_ptr<analytics::Analytics> make_analytics(std::shared_ptr<DistinctId> id,
                                                     std::shared_ptr<LaunchGeneration> generation,
                                                     std::shared_ptr<const settings::SettingsSource> settings);

// What the end-to-end harness asks the run for and nothing of the product
// reads: kept apart so that no feature's wiring reaches it by accident.
struct TestHooks {
    // The prompts the rewrite sent (filled in end-to-end test mode only).
    std::unique_ptr<rewrite::PromptSlot> prompts;
    // The last transcription events, kept in end-to-end test mode only.
    std::shared_ptr<e2e::Ring> transcription_events;
    // The onboarding guide's clicks and choices.
    std::shared_ptr<e2e::GuideEvents> guide_events;
    // The harness's listener, served once every command is (wire_test_control).
    std::unique_ptr<e2e::ControlListener> control;
};

// What every feature may use: the run's threads, its command table, the
// settings, the daemon clients, the windows' host and the program's own
// services. Made before the first step (state.cpp) or by the shell's steps.
struct SharedServices {
    std::vector<std::string> argv;
    // The program's threads: every loop and one-off job of this run. Made
    // first and stopped last among the services, so that nothing a loop
    // holds is gone while it runs.
    Workers workers{"tarnwick"};
    CommandTable commands;
    // The settings of the run: read again only when a file changed.
    std::shared_ptr<settings::SettingsSource> settings_source;
    // Where the daemon listens: the supervisor moves it off a configured
    // port that another program holds; every daemon client of the run
    // follows it. The clients: one shared daemon client for the run.
    std::shared_ptr<client::DaemonPort> daemon_port;
    std::shared_ptr<client::DaemonClients> daemons;
    std::unique_ptr<WebviewHost> host;
    // The pages the front-end has (none when its list cannot be read), and
    // the windows this build makes: those whose page the front-end has.
    FrontendRoutes pages;
    WindowPlan windows;
    // In-app messages, held until a window's page listens to them.
    std::shared_ptr<messages::MessageHub> messages;
    // Whether the model features may run: a signed-in session, or, while no
    // account service is configured, the user's own model endpoint.
    std::shared_ptr<const account::ModelGate> gate;
    std::shared_ptr<sfx::SoundThread> sounds;
    // The analytics id the pages share, and which companion windows this
    // launch runs.
    std::shared_ptr<DistinctId> distinct_id;
    std::shared_ptr<LaunchGeneration> generation;
    // The flags of this install, and the first remote answer the surface
    // choice may wait for.
    std::shared_ptr<flags::FlagStore> flag_store;
    std::unique_ptr<handlers::FirstFlagAnswer> first_flags;
    // Analytics of the program and its pages; off while no analytics
    // service is configured, and always under an end-to-end test.
    // An event that cannot leave now waits in the outbox for a later send.
    std::shared_ptr<analytics::Analytics> analytics;
    // The program's own usage counters, which the dashboard's summary reads.
    std::shared_ptr<usage_stats::UsageCounters> usage;
    // The last warnings and errors of this run, for bug reports; filled only
    // while diagnostics are on.
    std::shared_ptr<diag::LogRing> recent_logs;
    fs::path data_folder;
    fs::path app_data;
    // The session's key state and clipboard, opened on first use
    // (desktop_services).
    Mutex desktop_mu;
    std::optional<platform::Services> desktop GUARDED_BY(desktop_mu);
};

// The daemon this program runs and watches, made by wire_daemon_supervision.
struct DaemonLink {
    handlers::DaemonServices services;
    std::shared_ptr<sidecar::Supervisor> supervisor;
    std::shared_ptr<health::HealthMonitor> health;
};

// The program's own shell: its single instance, assets, tray, session,
// exit, heartbeat, theme and updates.
struct ShellState {
    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<AssetTable> assets;
    std::unique_ptr<Tray> tray;
    TrayShare share;
    std::shared_ptr<autostart::Autostart> autostart;
    std::atomic<bool> dock_hidden{true};
    std::atomic<bool> exit_handled{false};
    lifecycle::ExitReason exit_reason;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::unique_ptr<lifecycle::Heartbeat> heartbeat;
    guint heartbeat_source = 0;
    std::vector<guint> signal_sources;
    // One update attempt at a time.
    Mutex update_lock;
    // The update server as the settings name it now.
    std::function<updater::UpdateSettings()> update_settings;
    // The desktop's theme as last seen, and the GTK signal handlers watching it.
    ThemeFlag theme;
    std::vector<gulong> theme_handlers;
};

// The keys the user chose and how they reach the program: the keys the
// pages choose, a shortcut being recorded, the desktop portal's keys, the
// --dictate command's toggle.
struct ShortcutControls {
    std::shared_ptr<shortcut_keys::KeyState> keys;
    std::shared_ptr<handlers::RecordingFlags> recording;
    // The desktop's global-shortcuts portal on a Wayland session: its keys
    // run the key commands (none elsewhere).
    std::shared_ptr<PortalShortcuts> portal_shortcuts;
    // Whether the --dictate command's last press is down (for its toggle).
    Mutex key_command_mu;
    CommandPressState key_command_press GUARDED_BY(key_command_mu);
};

// The account: whether the program shows itself signed in, the sign-ins
// under way, held invites and the credential store.
struct AccountState {
    std::shared_ptr<account::SignedInState> sign_in_state;
    // Whether a session could be read when this run began; fixed for the
    // run, so signing in later opens the nudge gate only at the next start.
    bool signed_in_at_launch = false;
    // The browser sign-in waiting for its deep link.
    std::shared_ptr<auth::PendingSignInSlot> pending_sign_in;
    // The e-mail sign-in this run started, if any.
    std::shared_ptr<auth::PendingEmailFlow> email_flow;
    // Claims of held referral invites, one at a time.
    std::shared_ptr<account::referrals::HeldInviteClaimer> invite_claimer;
    // The credential store, opened on first use.
    Mutex credentials_mu;
    std::optional<std::shared_ptr<platform::CredentialStore>> credentials GUARDED_BY(credentials_mu);
};

// The first run: its record, the daemon's view of it, and the flow (its
// window, guide, finish, skip and replays), made by wire_onboarding.
struct OnboardingState {
    std::unique_ptr<onboarding::OnboardingStore> store;
    std::unique_ptr<onboarding::OnboardingActivePusher> push;
    std::shared_ptr<onboarding::OnboardingFlow> flow;
    std::unique_ptr<onboarding::FlowDeps> flow_deps;
};

// Dictation: the switch the settings turn, the presses and the link to the
// transcription service (wire_dictation), the names of its vocabulary prompt.
struct DictationState {
    std::shared_ptr<transcription::DictationSwitch> on_off;
    std::shared_ptr<transcription::Dictation> engine;
    std::shared_ptr<transcription::vocab::VocabCache> vocab;
};

// The inline rewrite's part of the run, made by wire_rewrite (the gestures
// by wire_key_gestures, the chord by wire_fallback_chord).
struct RewriteState {
    // Its sessions, the caret overlay's windows, and whether the front-end
    // has the overlay's page.
    std::unique_ptr<inline_rewrite::CaretOverlay> caret;
    std::unique_ptr<inline_rewrite::RewriteSessions> sessions;
    // The rewrite key's double tap, hold and the pad's Enter (the quib's
    // presses too).
    std::unique_ptr<inline_rewrite::KeyGestures> gestures;
    bool caret_page = false;
    // The model side: its client cache, edit threads and the series of
    // rewrites of one field.
    std::unique_ptr<rewrite::ModelSide> model_side;
    std::unique_ptr<rewrite::PrewarmThrottle> llm_prewarm;
    // The listener proof the rewrite's daemon calls keep.
    std::shared_ptr<listener_proof::KeptProof> inline_proof;
    // Learns the user's writing preferences from a finished series.
    std::unique_ptr<rewrite::StyleLearner> learner;
    // The desktop-wide chord that stands in for the rewrite key.
    std::shared_ptr<FallbackChord> chord;
    // The rewrite key's poller follows the desktop's keys from here on.
    std::atomic<bool> key_following{false};
};

// The field quib beside the focused field, and whether its page exists.
struct QuibState {
    std::unique_ptr<field_quib::FieldQuib> quib;
    bool page = false;
    // The accessibility bus's focus changes, which wake the quib's loop;
    // made and dropped on the main thread.
    std::unique_ptr<platform::linux_backend::FocusEvents> focus_events;
};

// The edit pad at the field, and whether its page exists.
struct EditState {
    std::unique_ptr<edit_mode::EditMode> pad;
    bool page = false;
};

// The companion and its chat: the panel at its screen edge or the drop, and
// what the chat features share.
struct CompanionState {
    // The chat replies being written now (announced to the pages).
    std::shared_ptr<chat::LiveReplies> live_replies;
    // The streaming generations `chat_cancel` can stop, and the model and
    // daemon clients the chat features share.
    std::shared_ptr<chat::GenerationRegistry> generations;
    std::shared_ptr<chat::ChatClientCache> chat_clients;
    // The chat's threads on disk (and the lock every write of them takes),
    // and the tool calls waiting for the user's confirmation.
    std::shared_ptr<chat::ChatHistory> chat_history;
    std::shared_ptr<chat::ToolConfirmations> tool_confirmations;
    // The companion chat panel at its screen edge (its threads are the
    // workers', joined before it goes).
    std::shared_ptr<companion_panel::Panel> panel;
    // The drop, in a launch that runs the aquarium instead of the panel.
    std::shared_ptr<aquarium::Aquarium> aquarium;
    // The glass lens under the drop (its overlay thread joined at stop).
    std::shared_ptr<glass::GlassLayer> glass;
    // Whether the front-end has the drop's pages, and the position
    // overlay's page (the panel's position picker).
    bool aquarium_page = false;
    bool overlay_page = false;
    // Where the compositor says the user works, on a desktop that tells it
    // (sway); its thread tells the pages when the user moves to another
    // output.
    std::shared_ptr<platform::linux_backend::FocusedOutput> working_output;
};

// The pages' analytics (commands_wiring.cpp): the onboarding page's latest
// report, which that page sends only under an end-to-end test; made by the
// analytics commands' step, read by test control.
struct PageAnalyticsState {
    std::shared_ptr<ObservationSlot> observations;
};

// What one feature reads of the others. Each is read when a press or an
// event comes, not when the step runs: a feature made later is absent
// (null) until its own step has run, which each reader allows for.
// The rewrite: the tutorial, the keys, a dictation under way, the edit pad,
// the quib's shield, the chat it opens.
struct RewritePeers {
    const OnboardingState& onboarding;
    const ShortcutControls& controls;
    const DictationState& dictation;
    const EditState& edit;
    const QuibState& quib;
    const CompanionState& companion;
    // Whether the user is signed in, asked at each press.
    const AccountState& account;
};

// Dictation: the keys, and where dictated words go besides the field (the
// chat, the edit pad, a rewrite), and the quib its sessions wake.
struct DictationPeers {
    const ShortcutControls& controls;
    const RewriteState& rewriting;
    const EditState& edit;
    const QuibState& quib;
    const CompanionState& companion;
};

// The quib: whether a rewrite runs or the pad is open, the gestures its
// presses go to, and a dictation under way.
struct QuibPeers {
    const RewriteState& rewriting;
    const EditState& edit;
    const DictationState& dictation;
    // The quib waits for the first run to finish.
    const OnboardingState& onboarding;
};

// The companion's chat: the rewrite's recent series (a chat tool), and the
// keys and dictation the chat's guide describes.
struct CompanionPeers {
    const RewriteState& rewriting;
    const ShortcutControls& controls;
    const DictationState& dictation;
    // The panel asks whether the user is signed in and whether the first
    // run is finished.
    const AccountState& account;
    const OnboardingState& onboarding;
};

// Onboarding: the key it teaches, and the companion its first run leads to.
struct OnboardingPeers {
    const ShortcutControls& controls;
    const CompanionState& companion;
};

// The daemon's nudges: whether the user was signed in at launch, and the
// keys a nudge names.
struct NudgePeers {
    const AccountState& account;
    const ShortcutControls& controls;
    const RewriteState& rewriting;
    const DictationState& dictation;
    // Nudges wait for the first run to finish.
    const OnboardingState& onboarding;
};

// The windows of a start: the drop's glass asks the daemon's flags, the
// first window follows the onboarding record, the dashboard's taskbar entry
// the user's dock choice.
struct WindowsPeers {
    const DaemonLink& daemon;
    const OnboardingState& onboarding;
    const ShellState& shell;
    const AccountState& account;
    const DictationState& dictation;
};

// The keys the pages choose: the rewrite's chord and the dictation switch
// that follow them.
struct ShortcutPeers {
    const RewriteState& rewriting;
    const DictationState& dictation;
};

// What the account's actions read and change of the run: its own part, the
// shared services, the daemon's flags, and the windows a sign-out closes and
// a sign-in brings forward.
struct AccountPeers {
    SharedServices& shared;
    AccountState& account;
    DaemonLink& daemon;
    const OnboardingState& onboarding;
    const CompanionState& companion;
    const EditState& edit;
};

// A key action a later start asked for (`tarnwick --rewrite`...): the
// presses it resolves against, and the rewrite, edit pad and dictation it
// runs.
struct KeyCommandPeers {
    SharedServices& shared;
    ShortcutControls& controls;
    const RewriteState& rewriting;
    const EditState& edit;
    const DictationState& dictation;
};

// The actions of the program that several features call, each in the room
// of the feature that owns it and holding only the parts it acts on.
// start_steps.cpp makes each from those parts and hands it to the steps that
// call it. The parts exist from the start, so a step that runs before the
// owning feature's (the host's own commands reach the tray's dock switch)
// may keep the action: it acts on what the owning step has filled by the
// time it is called.

// The shell's exit (shell_wiring.cpp).
struct ExitAction {
    const SharedServices& shared;
    ShellState& shell;
    DaemonLink& daemon;

    void quit(const std::string& reason) const;
};

// The tray's (tray_wiring.cpp): its menu rebuilt for the current state, from
// any thread; the dashboard taken out of the taskbar or put back.
struct TrayActions {
    SharedServices& shared;
    ShellState& shell;
    const OnboardingState& onboarding;
    const CompanionState& companion;
    const AccountState& account;

    void refresh_menu() const;
    void toggle_dock() const;
};

// The account's (account_wiring.cpp): the windows back in the signed-out
// state, the tray's menu with them.
struct AccountActions {
    AccountPeers peers;
    TrayActions tray;

    void apply_signed_out_state() const;
};

// The dashboard's gate (windows_wiring.cpp): every request to open the
// dashboard, from the pages, the tray and the program itself, passes it; a
// user who must sign in is led to the signed-out state.
struct DashboardGate {
    const SharedServices& shared;
    const OnboardingState& onboarding;
    const AccountState& account;
    const CompanionState& companion;
    AccountActions signed_out;

    void request_open_settings(const std::optional<std::string>& page) const;
};

// The program's links (account_wiring.cpp): a sign-in or referral link acted
// on by the account, a dashboard link through the gate.
struct LinkActions {
    AccountActions account;
    DashboardGate dashboard;

    void handle_deep_link(const std::string& url) const;
};

// The keys' (keys_wiring.cpp): a key action a later start or the desktop's
// shortcuts asked for (`tarnwick --rewrite`...): what the key does.
struct KeyActions {
    KeyCommandPeers peers;

    void run_key_command(KeyCommand c) const;
};

// "Delete all data": the drop's notes and the chat's history it wipes, the
// consent it asks for again, the rewrite's series it forgets, the daemon it
// restarts, the sign-in it forgets.
struct DataResetPeers {
    const DaemonLink& daemon;
    OnboardingState& onboarding;
    const RewriteState& rewriting;
    const CompanionState& companion;
    AccountActions account;
};

// What the end-to-end harness may read of the run (and the test hooks it
// fills): each feature's part read-only, when the harness asks.
struct TestControlViews {
    SharedServices& shared;
    const DaemonLink& daemon;
    const OnboardingState& onboarding;
    const DictationState& dictation;
    const RewriteState& rewriting;
    const QuibState& quib;
    const EditState& edit;
    const CompanionState& companion;
    const PageAnalyticsState& page_analytics;
    TestHooks& tests;
};

// Everything one run holds, by feature. The order is the order of
// destruction reversed: the shared services first, so that they outlive
// every feature holding them; the test hooks late, so that the harness's
// listener goes before what it reaches.
struct AppState {
    // Made and destroyed in state.cpp, where every type it holds is known.
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    SharedServices shared;
    DaemonLink daemon;
    ShellState shell;
    ShortcutControls controls;
    AccountState account;
    OnboardingState onboarding;
    DictationState dictation;
    RewriteState rewriting;
    QuibState quib;
    EditState edit;
    CompanionState companion;
    PageAnalyticsState page_analytics;
    TestHooks tests;
};

// Helpers more than one feature's wiring uses.
// The program's analytics as the features take it: each event recorded as
// the shell records its own (shell_wiring.cpp).
std::function<void(const std::string&, const nlohmann::json&)> analytics_capture(const SharedServices& sv);
// Whether the first run is finished, asked when a feature needs to know
// (onboarding_wiring.cpp).
std::function<bool()> onboarding_complete(const OnboardingState& ob);
// A window that sits at another program's field: see-through, on top, out
// of the taskbar, never taking the keyboard (rewrite_wiring.cpp).
WindowConfig field_helper_window(const std::string& label, const std::string& route, int width, int height);
// The realtime transcription test server an end-to-end run names
// (TARNWICK_E2E_REALTIME_PORT): its port, 0 outside test mode or when none
// is named (dictation_wiring.cpp).
std::uint16_t realtime_test_port();
// The drop's window (companion_wiring.cpp).
WindowConfig drop_window_config();
// The daemon told whether onboarding runs (a tutorial counts), the pusher
// made at the first call (onboarding_wiring.cpp).
void publish_onboarding_active(const SharedServices& sv, OnboardingState& ob);
// The onboarding window raised; during a tutorial the guide is told to show
// itself again instead (onboarding_wiring.cpp).
void raise_onboarding_window(const SharedServices& sv, const OnboardingState& ob);
// The companion brought forward: the drop shown where it may be, else the
// chat panel or, with no companion window, the dashboard
// (companion_wiring.cpp).
void show_companion(const SharedServices& sv, const CompanionState& companion);

// The start-up's steps, by the file they live in; start_steps.cpp runs them.
// shell_wiring.cpp
// The program's own analytics events (launch, quit, heartbeat...): logged,
// and sent when an analytics service is configured.
void record_event(const SharedServices& sv, const std::string& name, const nlohmann::json& props);
// Ends the program's run: removes the heartbeat record, stops the daemon
// (only the one this program started), records the quit once.
void exit_path(const SharedServices& sv, ShellState& shell, DaemonLink& daemon);
void quit_program(const SharedServices& sv, ShellState& shell, DaemonLink& daemon, const std::string& reason);
// Ctrl-C and termination: the daemon stopped, the record removed, the
// program ends with status 0, without a quit event.
void end_on_signal(const SharedServices& sv, ShellState& shell, DaemonLink& daemon);
// The dock switch is the tray's, the dashboard's gate the windows', the
// desktop's shortcuts run the keys' actions.
Ready<Part::shell_commands> register_shell_commands_step(SharedServices& sv, ShellState& shell,
                                                         const OnboardingState& onboarding, ShortcutControls& controls,
                                                         const TrayActions& tray, const DashboardGate& dashboard,
                                                         const KeyActions& keys);
// The windows' host. `test_emitted`: what an end-to-end run keeps of the
// events the pages send (null outside one).
Ready<Part::host> wire_host(const ExitAction& exit, const TrayActions& tray, SharedServices& sv, ShellState& shell, const DaemonLink& daemon,
               std::function<void(const std::string&, const nlohmann::json&)> test_emitted,
                                  After<Part::shell_commands>);
void watch_termination(SharedServices& sv, ShellState& shell, DaemonLink& daemon);
void start_sounds(SharedServices& sv);
void record_previous_run(SharedServices& sv, ShellState& shell);
void watch_settings(const TrayActions& tray, SharedServices& sv, After<Part::tray>);
void watch_theme(const TrayActions& tray, SharedServices& sv, ShellState& shell, After<Part::tray>);
void register_link_handler(const SharedServices& sv);
void reconcile_autostart(SharedServices& sv, const ShellState& shell);
void register_shell_page_commands(SharedServices& sv, const ShellState& shell);
// daemon_wiring.cpp
Ready<Part::first_flags> ask_first_flags(SharedServices& sv);
Ready<Part::daemon> wire_daemon_supervision(SharedServices& sv, DaemonLink& daemon, const OnboardingState& onboarding,
                             const ShellState& shell, After<Part::host>);
void start_health_loop(DaemonLink& daemon, After<Part::daemon, Part::host, Part::tray>);
void install_health_recheck(SharedServices& sv, const DaemonLink& daemon, After<Part::daemon, Part::windows>);
void start_flag_refresh(SharedServices& sv, const DaemonLink& daemon, After<Part::daemon>);
void start_nudge_delivery(SharedServices& sv, const NudgePeers& peers,
                          After<Part::host, Part::daemon, Part::onboarding>);
// windows_wiring.cpp
Ready<Part::windows> create_windows(SharedServices& sv, CompanionState& companion, const WindowsPeers& peers,
                                    After<Part::host, Part::onboarding, Part::companion, Part::page_commands>);
// A second start: its key action or link acted on, the program brought forward.
void on_handoff(const KeyActions& keys, const LinkActions& links, std::vector<std::string> args);
void serve_later_starts(const KeyActions& keys, const LinkActions& links, ShellState& shell,
                        After<Part::page_commands, Part::windows>);
void show_first_window(const DashboardGate& dashboard, SharedServices& sv, const OnboardingState& onboarding,
                       const CompanionState& companion, After<Part::windows, Part::onboarding, Part::companion>);
void handle_start_links(const LinkActions& links, SharedServices& sv, const CompanionState& companion,
                        After<Part::windows, Part::page_commands>);
// account_wiring.cpp
// The referral service as this run's settings name it.
account::referrals::ServiceDeps referral_service(const SharedServices& sv);
account::referrals::ProgressDeps referral_progress_deps(const AccountPeers& p);
account::referrals::InviteDeps invite_deps(const AccountPeers& p);
std::shared_ptr<platform::CredentialStore> credential_store(AccountState& account);
account::SignInDeps sign_in_deps(const AccountActions& a);
// keys_wiring.cpp
// The key state and clipboard of this desktop session, opened when a command
// first needs them (most runs never do).
Result<platform::Services> desktop_services(SharedServices& sv);
// On a Wayland session, the desktop portal's shortcuts (the shell's
// commands offer them to the pages).
void wire_portal_shortcuts(const KeyActions& keys, SharedServices& sv, ShortcutControls& controls);
void register_desktop_commands(SharedServices& sv, const ShortcutControls& controls);
void register_shortcut_page_commands(SharedServices& sv, const ShortcutControls& controls,
                                     const ShortcutPeers& peers);
// tray_wiring.cpp
// Asks the daemon whether the capture is paused, at the end of a timed
// pause, and shows its answer.
void recheck_capture_pause(const SharedServices& sv);
// Its items: the exit, the signed-out state and the dashboard's gate.
Ready<Part::tray> wire_tray(const TrayActions& tray, const ExitAction& exit, const DashboardGate& dashboard,
                            After<Part::host, Part::onboarding>);
// commands_wiring.cpp: the page commands of no one feature.
void register_daemon_page_commands(SharedServices& sv, const DaemonLink& daemon);
// Makes the slot the onboarding page's reports go to.
void register_analytics_page_commands(SharedServices& sv, PageAnalyticsState& analytics);
void register_bug_report_step(SharedServices& sv, const DaemonLink& daemon, const ShellState& shell);
void register_usage_page_command(SharedServices& sv, const DaemonLink& daemon);
void register_data_reset_step(SharedServices& sv, const DataResetPeers& peers);
void register_import_page_commands(SharedServices& sv);
void register_game_scores(SharedServices& sv);
// updates_wiring.cpp
void wire_update_checks(SharedServices& sv, ShellState& shell, DaemonLink& daemon);
void start_update_notice(SharedServices& sv, const OnboardingState& onboarding, After<Part::host, Part::onboarding>);
void register_update_message_action(SharedServices& sv, ShellState& shell, DaemonLink& daemon);
// account_wiring.cpp
void wire_session_keeper(const AccountActions& a, After<Part::host>);
void start_referral_progress(const AccountPeers& p, After<Part::host>);
void register_account_window_commands(SharedServices& sv, const AccountState& acct);
void register_referral_page_commands(const AccountPeers& p);
void register_sign_in_page_commands(const AccountActions& a);
// onboarding_wiring.cpp
Ready<Part::onboarding> wire_onboarding(const TrayActions& tray, SharedServices& sv, OnboardingState& ob, const OnboardingPeers& peers,
                                        After<Part::host>);
void register_onboarding_page_commands(SharedServices& sv, const OnboardingState& ob, const CompanionState& companion);
// rewrite_wiring.cpp
// `test_prompts`: where an end-to-end run keeps the prompts sent (null
// outside one).
Ready<Part::rewrite> wire_rewrite(const AccountActions& account, SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                  rewrite::PromptSlot* test_prompts, After<Part::host, Part::onboarding>);
void wire_key_gestures(const AccountActions& account, SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                       After<Part::rewrite, Part::edit>);
Ready<Part::chord> wire_fallback_chord(SharedServices& sv, RewriteState& rw, const RewritePeers& peers,
                                       After<Part::rewrite, Part::edit>);
// A shortcut that stands in for the rewrite key (the chord, the --rewrite
// command): the pad's Enter while it is open, else a rewrite of the field
// once the shortcut's keys are up.
void rewrite_from_shortcut(SharedServices& sv, const RewriteState& rw, const EditState& edit,
                           const std::string& trigger);
// rewrite_learning_wiring.cpp: the learning half, once the model side exists.
void wire_rewrite_learning(SharedServices& sv, RewriteState& rewriting);
// quib_wiring.cpp
Ready<Part::quib> wire_field_quib(SharedServices& sv, QuibState& q, const QuibPeers& peers,
                                  After<Part::host, Part::onboarding>);
// The quib's loop, whose thread reads the dictation's state: it takes the
// dictation wire_dictation made, so that it cannot start before it.
void start_field_quib_tracking(SharedServices& sv, QuibState& q, const DictationState& dictation,
                               After<Part::quib, Part::dictation>);
// A dictation session's start or stop wakes the quib's loop at once.
void wake_quib_on_dictation_event(const QuibState& q, const std::string& event);
// edit_mode_wiring.cpp
Ready<Part::edit> wire_edit_mode(SharedServices& sv, EditState& edit, RewriteState& rewriting,
                    const ShortcutControls& controls, After<Part::host, Part::rewrite>);
// dictation_wiring.cpp
// The dictation's analytics events, as the program's own events are recorded.
using DictationEvents = std::function<void(const std::string&, const nlohmann::json&)>;
// `test_events`: what an end-to-end run keeps of the dictation's events (null
// outside one).
Ready<Part::dictation> wire_dictation(SharedServices& sv, DictationState& dictation, const DictationPeers& peers,
                                      const DictationEvents& test_events, After<Part::host>);
void register_dictation_page_commands(SharedServices& sv, const DictationState& dictation);
// companion_wiring.cpp
Ready<Part::companion> wire_companion(SharedServices& sv, CompanionState& companion, const QuibState& quib,
                                      const AccountState& account, const OnboardingState& onboarding,
                                      After<Part::host, Part::surface, Part::onboarding>);
// The drop's glass lens, once the drop's window exists.
void install_glass(SharedServices& sv, const DaemonLink& daemon, CompanionState& companion);
void wire_companion_commands(SharedServices& sv, CompanionState& companion, const CompanionPeers& peers);
// test_control_wiring.cpp
// What an end-to-end run keeps of the events the pages send (the
// onboarding guide's clicks and choices); null outside one.
std::function<void(const std::string&, const nlohmann::json&)> test_event_recorder(const TestHooks& tests);
// What an end-to-end run keeps of the dictation's events (its transcription
// events, with the time each came); null outside one.
DictationEvents test_dictation_recorder(const TestHooks& tests);
// The harness's listener, under an end-to-end test only: it reads the run
// through these views and through nothing else.
void wire_test_control(const TestControlViews& views);

}  // namespace tarnwick::gui
