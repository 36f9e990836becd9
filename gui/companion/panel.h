// The companion chat panel: the window `companion-chat` docked at one edge
// of a monitor, hidden, peeking (a sliver at the edge), expanded or showing a
// nudge card. This object owns the panel's state, moves the window between
// the states (a short slide on a thread of its own), watches the pointer near
// the edge, keeps the panel's settings files, and opens the chat on request.
//
// Window changes go through WindowControl, which runs them on the GTK main
// thread; the apply jobs of slide_to run one after the other on the panel's
// own worker, so no caller ever waits for the main thread here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/mutex_variants.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/commands/command.h"
#include "gui/commands/window_control.h"
#include "gui/companion/panel_geometry.h"

namespace tarnwick::gui::companion_panel {

inline constexpr const char* kChatWindow = "companion-chat";
inline constexpr const char* kOverlayWindow = "position-overlay";

// The pointer as a watcher thread sees it (any may be empty).
struct PointerEvents {
    // The pointer on the screen in physical pixels; nothing when unreadable.
    std::function<std::optional<ScreenPoint>()> pointer;
    // Sleeps until the pointer moves, a button changes, the active window
    // changes, `interrupt` is called, or the time is up. False at once when
    // such events cannot be had (the watcher then looks on its own).
    std::function<bool(std::chrono::milliseconds)> wait;
    // Ends the current or next wait (any thread).
    std::function<void()> interrupt;
    // Whether the left button is down now; nothing when unreadable.
    std::function<std::optional<bool>()> left_down;
};

// What a request for the chat asks the drop's composer to show, in a launch
// whose companion is the drop.
struct DropRequest {
    std::optional<std::string> prefill;
    bool auto_send = false;
    std::optional<std::string> attachment;
    bool attachment_private = false;
    std::optional<std::string> source;
};
// The drop, where a launch runs it: every request for the chat and every
// chat surface state goes there instead of to the panel.
struct DropRoute {
    std::function<bool()> runs;
    std::function<void(const DropRequest&)> open;
    std::function<void(const std::string& state)> surface_state;
};

struct PanelDeps {
    // The host's window operations and its events (may be null in a run
    // without windows; then nothing moves).
    WindowControl* windows = nullptr;
    HostServices* host = nullptr;
    // Whether the window is shown now; nothing when that cannot be said.
    std::function<std::optional<bool>()> visible;
    // Onboarding finished, and a signed-in session (or the user's own model
    // endpoint standing in for one): the panel may show only then.
    std::function<bool()> onboarding_done;
    std::function<bool()> signed_in;
    // The desktop program's application-data folder (the settings files).
    std::function<std::filesystem::path()> app_data;
    // The threads of the panel's slides, watcher and apply jobs.
    Workers* workers = nullptr;
    // The pointer read off the main thread, and a sleep until it may have
    // changed: made for each run of the proximity watcher and of a drag, and
    // used on that thread only. Without it the watcher reads the pointer
    // through `windows` and looks again at a fixed pace, and a drag ends only
    // when the page says so.
    std::function<PointerEvents()> pointer_events;
    // Makes the position picker's window (`position-overlay`), hidden, when
    // it does not exist yet; false when this build cannot make it.
    std::function<bool()> make_overlay;
    // The monitor the user works on, where the desktop tells it (on Wayland
    // no program learns where the pointer is): the panel opens there
    // instead of under the pointer. Nothing where the desktop does not say.
    std::function<std::optional<MonitorInfo>()> working_monitor;
    DropRoute drop;
    // The first peek of a start shows the panel's strip without its page:
    // `show_strip` shows the window that way (false where it cannot, and
    // the window then shows as any other time), and `load_page` loads the
    // page, hidden or shown, the moment the user comes near the strip. Any
    // other showing of the panel loads the page as it shows.
    std::function<bool()> show_strip;
    std::function<void()> load_page;
    // How long ago the user last gave the desktop any input (keys, clicks,
    // the pointer); nothing where it cannot be said. With the time the
    // pointer last moved it tells typing and clicking from reaching for the
    // panel.
    std::function<std::optional<std::chrono::milliseconds>()> idle_for;
};

class Panel {
public:
    explicit Panel(PanelDeps deps);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Start-up: reads the settings files, bounds the panel by the monitor
    // under the pointer and parks the window hidden at its edge.
    void set_up();
    // Only the settings files (a launch whose companion is the drop still
    // keeps the chosen position).
    void load_settings();
    // Once the companion may show (onboarding done): a first peek, and the
    // watcher that reveals and retracts the panel as the pointer nears.
    void start_proximity_poll();
    void stop_proximity_poll();
    // Whether that watcher runs.
    bool proximity_polling() const { return proximity_running_.load(); }

    // Moves the panel to `state` (later, on the apply worker). A state other
    // than hidden is allowed only after onboarding and while signed in.
    void slide_to(SlideState state, bool focus);
    // The page's surface states: "hidden", "peek"/"preview", "expanded".
    Result<void> apply_state(const std::string& state);
    // The program's own greeting after onboarding brings the panel out,
    // unless the user has meanwhile asked for the quib's chat: the greeting
    // then waits in the panel's threads, and the conversation the user
    // started stays where they look (the quib's chat goes when this panel
    // comes out).
    Result<void> come_out_to_greet();
    // The quib's page says whether the user has its chat open (or opening).
    void set_quib_chat_open(bool v) { quib_chat_open_ = v; }
    // Brings the chat forward: expanded with the keyboard, and the page
    // told what to show (`tarnwick:open-chat`).
    void open_chat(const std::optional<std::string>& attachment, bool attachment_private, const std::string& source);
    void open_chat_prefill(const std::string& text, const std::string& source);
    void open_focused();
    // Gives the open chat the keyboard (showing its window when it is not
    // yet); a panel that is not open leaves the keyboard where it is.
    void make_chat_key();

    // The chat window's scale changed: 300 ms later, unless a drag or a
    // placement came in between, a visible panel is put back at its frame
    // for the new scale (several changes close together: one re-placement).
    void scale_changed(int scale);

    // The desktop says the user works on another output now: an open
    // panel goes there, to the same edge (not while it is dragged; a card,
    // a sliver or a hidden panel opens where the user is when it opens).
    void working_output_changed();

    void set_nudge_card_active(bool active);
    Result<void> set_position(Position p);
    Result<void> set_peek_auto_hide(bool on);
    Result<void> set_hover_open(bool on);
    Result<void> resize_expanded(double width, double height, bool commit);
    void drag_start();
    // The final position word, or the error of saving it.
    Result<Position> finish_drag(std::optional<Position> given);
    // The position picker: the overlay covers the monitor under the pointer
    // and takes the pointer until a place is chosen or the pick is ended.
    Result<void> start_position_pick();
    // Ends a pick, applying `given` when there is one; the pages hear the
    // end either way. The position after it, or the error of saving it.
    Result<Position> finish_position_pick(std::optional<Position> given);
    bool picking() const { return picking_.load(); }

    Position position() const { return position_from_byte(position_.load()); }
    SlideState state() const { return static_cast<SlideState>(state_.load()); }
    bool peek_auto_hide() const { return peek_auto_hide_.load(); }
    bool hover_open() const { return hover_open_.load(); }
    std::pair<double, double> expanded_size() const;
    void set_pinned(bool v) {
        pinned_ = v;
        wake_watcher();
    }
    void set_active(bool v) {
        chat_active_ = v;
        wake_watcher();
    }
    bool dragging() const { return dragging_.load(); }
    // How many placements the program has started (a running slide stops
    // when it changes).
    std::uint64_t moves() const { return moves_.load(); }
    // Waits until every apply job posted so far has run (tests).
    void drain();
    // Shut-down: no new placement starts and every loop ends at its next
    // step. Window calls wait for the main thread, so its owner keeps that
    // thread turning until busy() is false.
    void stop();
    bool busy() const { return busy_.load() > 0; }

private:
    void replace_after_scale_change();
    void follow_working_output();
    // Hands the request to the drop when this launch runs it.
    bool to_drop(const DropRequest& r);
    void post(std::function<void()> job);
    // Whether the chat window exists (once seen, without asking again).
    bool chat_window_exists();
    // `strip`: the start's first peek, shown as its strip alone while the
    // page has not loaded (PanelDeps::show_strip).
    void slide_to(SlideState state, bool focus, bool strip);
    void apply(SlideState next, SlideState prev, bool focus, bool strip_only);
    void slide_window(ScreenPoint from, ScreenPoint to, std::uint64_t generation, bool hide_at_end);
    void place(const ScreenRect& r);
    void show_no_activate();
    bool ensure_position_overlay();
    bool show_position_overlay();
    void hide_window();
    bool is_visible();
    void emit_open_chat(const nlohmann::json& payload);
    void emit_drag(const nlohmann::json& payload);
    void emit(const std::string& event, const nlohmann::json& payload);
    Monitor monitor_at(ScreenPoint p, double fallback_scale);
    Monitor pointer_monitor(double fallback_scale);
    // Where the user works: the desktop's word for it, else under the pointer.
    Monitor user_monitor(double fallback_scale);
    double window_scale();
    bool has_neighbour(ScreenPoint probe);
    bool allowed();
    SlideState retract_target() const;
    Result<void> write_setting(const std::string& name, const std::string& text);
    void proximity_loop(std::stop_token st, std::uint64_t generation);
    // The watcher looks again now: something it decides on changed.
    void wake_watcher();

    PanelDeps deps_;
    std::atomic<std::uint8_t> position_{0};
    std::atomic<std::uint8_t> state_{0};
    std::atomic<double> expanded_w_{0}, expanded_h_{0}, max_w_{0}, max_h_{0};
    std::atomic<bool> peek_auto_hide_{true}, hover_open_{true}, pinned_{false}, chat_active_{false};
    std::atomic<bool> quib_chat_open_{false};
    std::atomic<bool> nudge_card_{false}, grace_{false}, dragging_{false};
    std::atomic<bool> reference_valid_{false};
    std::atomic<int> reference_x_{0}, reference_y_{0};
    std::atomic<std::uint64_t> moves_{0};
    std::atomic<std::uint8_t> drag_nearest_{255};
    std::atomic<bool> picking_{false};
    std::atomic<bool> proximity_running_{false}, peek_beat_running_{false};
    std::atomic<std::uint64_t> proximity_generation_{0};
    std::atomic<bool> stopping_{false};
    // The chat window was seen: the host hides its windows and never ends
    // one, so it stays there. A look at it that the main thread answers
    // late (on a loaded machine) then cannot drop the user's open.
    std::atomic<bool> chat_window_seen_{false};
    // The user came near the strip: the page was asked to load.
    std::atomic<bool> page_asked_{false};
    // Ends the running watcher's wait for pointer events.
    Mutex watcher_mu_;
    std::function<void()> watcher_wake_ GUARDED_BY(watcher_mu_);
    std::uint64_t watcher_wake_generation_ GUARDED_BY(watcher_mu_) = 0;
    // Threads inside a window operation of the panel now.
    std::atomic<int> busy_{0};
    struct Busy;

    // The apply jobs, in the order they were posted.
    Mutex jobs_mu_;
    StopCondVar jobs_cv_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(jobs_mu_);
    std::uint64_t posted_ GUARDED_BY(jobs_mu_) = 0;
    std::uint64_t done_ GUARDED_BY(jobs_mu_) = 0;
    bool worker_started_ GUARDED_BY(jobs_mu_) = false;
};

// The panel's commands for the pages.
void register_panel_commands(CommandTable& table, std::shared_ptr<Panel> panel);

}  // namespace tarnwick::gui::companion_panel
