// The aquarium: the companion's drop, a see-through overlay window that
// covers the work area of one monitor and lets every click through except
// where its page draws something (X input shapes), with its floating chat
// window, its notes and dock files, and the thread that watches the pointer
// for it (presses outside, approach of watched regions, the end of a drag,
// the pointer staying on another monitor, the foreground it must hand back).
//
// Window changes go through WindowControl, which runs them on the GTK main
// thread; the pointer watcher reads the pointer on an X connection of its
// own, so that watching costs the main loop nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/mutex_variants.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/aquarium/drop.h"
#include "gui/commands/command.h"
#include "gui/commands/window_control.h"

namespace tarnwick::gui::aquarium {

// What the composer is asked to show (the page's `aquarium:open`).
struct OpenRequest {
    std::optional<std::string> prefill;
    bool auto_send = false;
    std::optional<std::string> attachment;
    bool attachment_private = false;
    std::optional<std::string> source;
};
nlohmann::ordered_json open_payload(const OpenRequest& r);

// The lens the glass layer draws under the drop: position in physical
// pixels, size in page units, the drop's scale and the lens's opacity.
struct GlassLens {
    bool active = false;
    float x = 0, y = 0, w = 0, h = 0, scale = 1, alpha = 0;
};
// The glass layer, when the program has one: the wiring fills these.
struct GlassHooks {
    // Hands the lens and whether the drop is shown to the renderer (any thread).
    std::function<void(const GlassLens& lens, bool visible)> apply;
    // Whether the renderer started (nothing while it is still starting).
    std::function<std::optional<bool>()> started;
    // The renderer's status document for the debug state.
    std::function<nlohmann::json()> status;
    // Whether the drop is kept out of the lens's own picture of the desktop
    // because a lens is being drawn under it.
    std::function<bool()> hidden_from_capture;
};

// One reading of the pointer and the desktop around it.
struct PointerSample {
    int x = 0, y = 0;
    bool left = false, other_button = false;
    // The window in front, of any program (0: none).
    NativeWindow foreground = 0;
};

struct AquariumDeps {
    WindowControl* windows = nullptr;
    HostServices* host = nullptr;
    Workers* workers = nullptr;
    std::function<std::filesystem::path()> app_data;
    std::function<bool()> onboarding_done;
    std::function<bool()> signed_in;
    // Makes the floating chat window (hidden) on the main thread and waits.
    std::function<Result<void>()> make_chat_window;
    // Starts a move of a window with the pointer (the left button held).
    std::function<Result<void>(const std::string& label)> begin_move;
    // Minimises a window.
    std::function<Result<void>(const std::string& label)> minimize;
    std::function<std::optional<bool>(const std::string& label)> minimized;
    // Whether the window is shown now; nothing when it does not exist.
    std::function<std::optional<bool>(const std::string& label)> visible;
    // Reads the pointer; nothing when it cannot. Called on the watcher's
    // thread only. Empty: the watcher opens its own X connection (and fills
    // the two below from it).
    std::function<std::optional<PointerSample>()> sample;
    // Sleeps until the pointer, its buttons or the active window may have
    // changed, `wake_input` is called or the time is up; false when it cannot
    // tell (the watcher then looks at its own pace). Empty: it cannot.
    std::function<bool(std::chrono::milliseconds)> wait_input;
    std::function<void()> wake_input;
    // True when the monitors, the work area or the scale may have changed
    // since the last call. Empty: nobody can say, and the watcher looks at
    // the screen once a second.
    std::function<bool()> screen_news;
    // The desktop's text-size factor, by which the drop's web view draws
    // its page zoomed, read afresh; from any thread. Empty: 1.
    std::function<double()> text_scale;
    GlassHooks glass;
    // Shows the user one message on the drop (a damaged notes file kept
    // aside). Empty: nobody is told.
    std::function<void(const std::string&)> tell_user;
    // The clock of the watcher's timers (tests step it).
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Aquarium {
public:
    explicit Aquarium(AquariumDeps deps);
    ~Aquarium();
    Aquarium(const Aquarium&) = delete;
    Aquarium& operator=(const Aquarium&) = delete;

    // Start-up of the drop: the overlay window (already made, hidden) is kept
    // above, off the taskbar, unfocusable and click-through, placed on the
    // work area of its monitor; the drop becomes active and the pointer
    // watcher starts. `hidden_at_start`: onboarding is not complete;
    // `signed_out_at_start`: a finished onboarding and no session at launch
    // (the drop waits for a sign-in).
    Result<void> install(bool hidden_at_start, bool signed_out_at_start = false);
    bool active() const { return active_.load(); }
    // Whether the pointer watcher holds the drop in its away state (the
    // state "aquarium:away" announces).
    bool away() const { return away_.load(); }

    // Asks the page to open its composer; dropped while the drop is off screen.
    void open(const OpenRequest& r);
    // The user asked for the chat (the tray): the drop comes back if it was
    // put away, and its composer opens.
    void open_chat(const OpenRequest& r);
    // Removes the notes file so that no save asked before now writes it again.
    Result<void> remove_notes() { return notes_.remove(folder()); }
    // Recomputes whether the drop may be on screen and shows or hides it.
    void refresh_visibility();
    // Closes the drop's chat (hidden until asked for again).
    void close_surfaces();
    // A chat surface state of the pages: "hidden" keeps the drop off screen,
    // "expanded" brings it back with its composer open, any other brings it
    // back with the composer closed.
    void surface_state(const std::string& state);
    // The desktop side of a sign-out, and of a sign-in.
    void signed_out();
    void signed_in();
    // The drop window's scale factor changed (display scaling, another
    // monitor's scale): the screen is measured again 300 ms later and the
    // page told.
    void scale_changed(int scale);
    // Measures the screen again and tells the page, whatever changed (the
    // desktop's text size, say).
    void screen_update();

    // The snapshot the test-control listener reports; its "overlay" is
    // `overlay_state`.
    nlohmann::json debug_state();
    // The drop window as it stands: shown, the monitor it covers, its frame,
    // the rectangles the page gave, whether it lets the pointer through or
    // may take the keyboard, who holds the foreground, and its glass.
    nlohmann::json overlay_state();

    // Commands (the command table calls these; each checks `active`).
    Result<void> set_hit_rects(const std::vector<HitRect>& rects);
    Result<void> set_watch_rects(std::vector<HitRect> rects);
    Result<void> set_capture(bool on);
    Result<void> set_chat_open(bool open);
    Result<void> set_menu_open(bool open);
    Result<void> focus();
    Result<void> blur(bool return_focus);
    Result<nlohmann::json> follow(bool now);
    Result<nlohmann::json> screen();
    Result<bool> elsewhere();
    Result<nlohmann::json> dock_get();
    Result<void> dock_set(const nlohmann::json& dock);
    Result<nlohmann::json> notes_get();
    Result<void> notes_set(const nlohmann::json& notes);
    Result<void> glass(const nlohmann::json& items);
    Result<nlohmann::json> glass_supported();
    Result<void> window_open(std::optional<std::string> thread, std::optional<HitRect> anchor);
    Result<nlohmann::json> window_ready();
    Result<void> window_focus();
    // The chat window came back from being minimised: off the taskbar
    // again (it was put there only to be restored from).
    void restore_skip_taskbar();
    Result<void> window_minimize();
    Result<void> window_close();
    Result<void> window_drag();
    Result<bool> window_visible();
    Result<void> check_active() const;

    // One cycle of the pointer watcher: while the drop is shown its thread
    // runs it when the X server reports input or a timer of its own falls
    // due, at most every 12 ms near the drop and every 40 ms elsewhere, and
    // once a second at rest for the screen (a test runs it in a program
    // without one). Without input reports it polls at those paces.
    void poll_once();

    // Shut-down: the watcher ends and no window call starts after it.
    void stop();

private:
    struct Watch;
    void set_shown(bool show);
    bool screen_changed();
    std::optional<DropGeometry> choose_monitor(std::optional<ScreenPoint> pointer);
    std::optional<DropGeometry> geometry() const;
    void apply_input_shape();
    void apply_focusable();
    void emit(const std::string& event, const nlohmann::json& payload, const char* label = kDropWindow);
    std::filesystem::path folder() const;
    bool within_focus_grace() const;
    void hand_back(NativeWindow preferred);
    void show_chat_window(const std::optional<HitRect>& anchor);
    void close_window_hand_back();
    void save_frame();
    void watch_loop(std::stop_token st);
    void watch_cycle(Watch& w);
    bool wait_for_change(std::stop_token st, Watch& w);
    std::chrono::steady_clock::duration screen_check_interval(const Watch& w) const;
    void wake_watcher();
    void check_frame_save();

    AquariumDeps deps_;
    std::unique_ptr<Watch> watch_;  // the watcher's own state
    std::atomic<bool> active_{false}, shown_{false}, capture_{false}, takes_mouse_{false};
    // How often the page took the pointer for a drag (the debug state's).
    std::atomic<std::uint64_t> captures_{0};
    std::atomic<bool> wants_key_{false}, menu_open_{false}, chat_open_{false}, near_{false}, away_{false};
    std::atomic<bool> held_key_{false}, surface_hidden_{false}, signed_out_{false}, stopping_{false};
    std::atomic<NativeWindow> last_foreign_{0}, key_return_{0}, menu_return_{0}, window_return_{0};

    // Each of these mutexes is taken alone: none is held while another is
    // taken, nor while a callback of deps_ runs.
    mutable Mutex rects_mu_;
    std::vector<HitRect> hit_rects_ GUARDED_BY(rects_mu_), watch_rects_ GUARDED_BY(rects_mu_);
    mutable Mutex geometry_mu_;
    std::optional<DropGeometry> geometry_ GUARDED_BY(geometry_mu_);
    mutable Mutex monitor_mu_;
    std::optional<std::string> pinned_ GUARDED_BY(monitor_mu_), candidate_ GUARDED_BY(monitor_mu_);
    std::chrono::steady_clock::time_point candidate_since_ GUARDED_BY(monitor_mu_){};
    mutable Mutex timers_mu_;
    std::optional<std::chrono::steady_clock::time_point> held_since_ GUARDED_BY(timers_mu_),
        menu_closed_at_ GUARDED_BY(timers_mu_);

    // The watcher sleeps on this while the drop is hidden; showing wakes it.
    Mutex wake_mu_;  // guards no field: the wait reads atomics
    StopCondVar wake_cv_;

    NotesStore notes_;
    Mutex glass_mu_;
    GlassLens lens_ GUARDED_BY(glass_mu_);

    // The floating chat window.
    std::atomic<bool> window_creating_{false}, window_page_ready_{false}, minimized_to_taskbar_{false};
    std::atomic<bool> window_shown_{false};
    std::atomic<std::uint64_t> window_asks_{0};
    Mutex pending_mu_;
    std::optional<std::optional<std::string>> pending_show_ GUARDED_BY(pending_mu_);
    Mutex frame_mu_;
    std::optional<ScreenRect> frame_seen_ GUARDED_BY(frame_mu_), frame_saved_ GUARDED_BY(frame_mu_);
};

// The drop's commands for the pages.
void register_aquarium_commands(CommandTable& table, std::shared_ptr<Aquarium> aquarium);
// The same commands in a launch that runs the companion panel: each fails
// with kNotRunning (aquarium_active answers false).
void register_inactive_aquarium_commands(CommandTable& table);

}  // namespace tarnwick::gui::aquarium
