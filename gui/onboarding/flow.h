// The first-run flow as the program runs it: the onboarding window's frame,
// the guide panel, finishing (with the finale), skipping, tutorial replays,
// the restart, and the companion's arrival with its first messages. The
// onboarding page drives it through the commands registered here; the tray
// and the start-up step call the same operations.
//
// What it needs of other parts of the program (the tray, the in-app
// messages, analytics, the companion windows, background work) comes in
// through `FlowDeps`, filled by the wiring.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/focus_frame.h"
#include "gui/onboarding/ai_apps.h"
#include "gui/client/health.h"
#include "gui/commands/command.h"
#include "gui/onboarding/guide.h"
#include "gui/onboarding/state.h"

namespace tarnwick::gui::onboarding {

// The rewrite key's name in the companion's sentences ("right Shift" when
// none was chosen; unknown ids read as AltGr).
std::string key_label(const std::string& key_id);

// The rewrite key's words in the companion's sentences on this session:
// where no key of the program's own reaches it (a Wayland session) the user
// presses their desktop shortcut for the command instead, and the sentences
// name that shortcut, never a key.
struct RewriteKeyWords {
    std::string label;        // "right Shift", or "your shortcut for tarnwick --rewrite"
    bool shortcut = false;    // the label names the desktop shortcut
};
RewriteKeyWords rewrite_key_words(const std::string& key_id, bool keys_unseen);

// The finale's texts: the message (bubbles joined by " ||| ") and the
// question placed in the chat input (none: empty).
struct Greeting {
    std::string message;
    std::optional<std::string> prefill;
};
Greeting finale_greeting(bool wild_landed, const client::AccessibilityStatus& ax, bool identity_known,
                         const std::string& key_label, bool shortcut = false);
Greeting skip_greeting();
Greeting aquarium_greeting();
// The scripted first exchange: {"question", "reply"}.
nlohmann::ordered_json first_exchange(const std::string& key_label, bool shortcut = false);

// The beat a skip happens at: the first unset of signin, consent, rep,
// welcome; "complete" when all are set.
std::string skip_phase(const OnboardingState& s);

// The standard frame of the onboarding window on a work area (physical
// pixels, scale factor s): 460 × 700 logical at most, 360 × 480 at least,
// 12 logical in from each edge where the monitor is smaller; centred.
ScreenRect standard_onboarding_frame(const ScreenRect& work_area, int scale);

struct FlowDeps {
    OnboardingStore* store = nullptr;
    HostServices* host = nullptr;
    std::filesystem::path app_data;
    // Stores the running version as the last one the user has seen.
    std::function<void()> record_last_seen_version;
    // Rebuilds the tray menu.
    std::function<void()> refresh_menu;
    // Tells the daemon whether the user is in onboarding.
    std::function<void()> publish_active;
    // An analytics event.
    std::function<void(const std::string& name, const nlohmann::json& props)> capture;
    // An analytics event sent before the program ends, waited for at most
    // 900 ms; default: `capture`.
    std::function<void(const std::string& name, const nlohmann::json& props)> capture_before_exit;
    // A companion message (an in-app message with this source).
    std::function<void(const std::string& text, const std::string& source)> post_message;
    // The id of the chosen rewrite key ("" when none was chosen).
    std::function<std::string()> key_id;
    // Whether this session gives the program no key state (Wayland), so the
    // rewrite is started by the user's own desktop shortcut.
    std::function<bool()> keys_unseen;
    // Makes the companion available (its window, or the dashboard while the
    // program has no companion window).
    std::function<void()> show_companion;
    // Brings the companion's chat forward; an error text when it cannot.
    std::function<Result<void>()> expand_chat;
    // The daemon's screen-access status and whether it holds an identity
    // text for the user.
    std::function<client::AccessibilityStatus()> accessibility;
    std::function<bool()> identity_known;
    // Runs work in the background on a thread the program joins at its end;
    // false when the program is shutting down.
    std::function<bool(std::string name, std::function<void(std::stop_token)> job)> spawn;
    // Waits, returning false when the program is ending.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // The marker that lets the daemon seed a fresh store from what the user
    // already did ("~/.tarnwick/.seed-consent"; empty: that path).
    std::filesystem::path seed_consent_marker;
    // The consent was given (the marker above is written): where no account
    // service is configured, this is when a user of their own endpoint is
    // ready for what a sign-in would start. Unset: nothing more happens.
    std::function<void()> consent_granted;
    // Loads the guide window's page while the window stays hidden: the page
    // measures its content, and the window shows once it has (a window's
    // page otherwise loads only when the window is first shown).
    std::function<void()> load_guide_page;
    // Whether a window of the program is shown; nothing when it cannot be
    // told. Main thread.
    std::function<std::optional<bool>(const std::string& label)> window_visible;
    // Closes the aquarium's surfaces (the drop and its chat) and resets
    // their state; unset: there is no aquarium.
    std::function<void()> close_surfaces;
    // Ends a pick of the position picker that is still open (its overlay
    // would otherwise stay over the desktop after onboarding ended).
    std::function<void()> end_position_pick;
    // Whether the keyboard is a Japanese (JIS) one; unset: it is not.
    std::function<bool()> keyboard_is_jis;
    // The AI programs found on this computer, and how one of them is started
    // from its desktop entry; unset: none are offered.
    std::function<std::vector<AiApp>()> ai_apps;
    // The process id of the started program (0 when it is not known).
    std::function<Result<std::int32_t>(const std::filesystem::path& entry)> launch_entry;
    // What the practice needs to ask the opened program its question: the
    // field holding the keyboard focus as the daemon reads it (none when it
    // cannot be read), the parent of a process (0 when unknown), and typing
    // into the field of `pid` through the daemon, which checks before every
    // character that the focus is still there. Any unset: the question is
    // left to the user.
    std::function<std::optional<api::FocusFrame>()> focus_frame;
    std::function<std::int32_t(std::int32_t pid)> parent_pid;
    std::function<Result<void>(std::int32_t pid, const std::string& text)> type_into;
};

// Whether the focused field `f` may be given the practice's question: an
// empty, editable field (not a password entry, not a browser's own bar) of
// the program started as `launched` or of a process it started. A field
// that holds text is the user's: nothing is typed into it.
bool takes_practice_question(const api::FocusFrame& f, std::int32_t launched,
                             const std::function<std::int32_t(std::int32_t)>& parent_pid);

class OnboardingFlow {
public:
    explicit OnboardingFlow(FlowDeps deps);

    // Every beat done, the companion shown, the window hidden, the tray and
    // the daemon told, "tarnwick:onboarding-complete" {"source": "native"}.
    void finish_onboarding();
    // The page's end of the flow; the finale follows in the background when
    // the welcome beat was still open.
    void finish_onboarding_v2(bool wild_landed);
    // Refused (logged) before the sign-in and consent beats are done during
    // the first run; during a replay it only leaves the replay.
    void skip_onboarding(const std::string& source);
    void exit_tutorial_replay();
    // A fresh record and the flow from its start; "onboarding window not
    // found" when there is no window to show it in.
    Result<void> restart_onboarding();
    Result<void> start_tutorial_replay(const std::optional<std::string>& kind);
    void set_tutorial_active(bool active);
    // The end of the guided tutorial: the record complete, the window
    // hidden, the companion greets.
    void tutorial_finish();
    // The user closed the onboarding window: the program ends.
    void cancel_onboarding(const nlohmann::json& props);
    // The welcome cinematic's companion window: centred, then in the corner;
    // the end hands over to the companion chat.
    Result<void> cinematic_appear();
    Result<void> cinematic_slide_corner();
    void cinematic_end();
    void set_cinematic(bool on_stage);
    // The hand-over to the companion: chat forward, greeting, input unlocked.
    void companion_arrival(std::stop_token st, const Greeting& greeting, bool after_tutorial);

    // The onboarding window.
    void show_window();
    void hide_window();
    void reset_window();
    // Brings the onboarding back to the front (the dashboard was closed
    // while onboarding runs): the guide panel during the tutorial, else the
    // onboarding window, placed afresh when it was not shown. Main thread.
    void raise_onboarding();
    Result<void> prepare_outro();
    void set_workspace_frame(double width, double height, const std::optional<std::string>& dock);

    // The guide panel.
    void set_guide(const GuideRequest& request, bool visible);
    void guide_fit(std::optional<GuideContent> content);
    void guide_pressed();
    // The harness's guide message: `visible` (a boolean, else true), `spot`
    // (a text, else none) and `message` (else an empty object) sent to the
    // guide page when it shows. Returns the visibility applied.
    bool show_guide_for_test(const nlohmann::json& body);
    void reset_guide();

private:
    WindowControl* windows() const;
    // Waits until the chat panel's page (where the program has one) listens
    // to `event`, at most a minute; false when the wait was stopped.
    bool chat_page_listens(std::stop_token st, const std::string& event);
    void place_guide_now(const GuideRequest& request);
    void apply_guide_frame();
    void hide_guide_window();
    void start_finale(bool wild_landed);
    void start_arrival(Greeting greeting, bool after_tutorial);
    void pin_companion_chat();
    Result<std::optional<MonitorInfo>> companion_monitor();

    FlowDeps deps_;
    GuideState guide_;
    std::atomic<std::uint64_t> guide_presses_{0};
};

// The onboarding commands of the pages: the record's (state, phases, seed
// consent, attempt id, done), the window's, the guide's, finishing,
// skipping, replays, consent and the first exchange.
void register_onboarding_commands(CommandTable& table, std::shared_ptr<OnboardingFlow> flow, FlowDeps deps);

}  // namespace tarnwick::gui::onboarding
