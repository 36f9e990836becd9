// The windows of the desktop program: GTK windows each holding one WebKit
// view that shows a route of the embedded front-end, served under the
// program's own scheme; the bridge between their pages and the command
// dispatcher; events to the pages; the navigation guard; link opening.
//
// Everything here runs on the GTK main thread except the HostServices
// methods, which may be called from any thread and marshal themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "gui/assets/asset_table.h"
#include "gui/commands/command.h"
#include "gui/commands/dispatcher.h"
#include "gui/commands/grants.h"
#include "gui/host/event_senders.h"
#include "gui/host/host_windows.h"
#include "gui/host/main_thread.h"
#include "gui/shell/app_info.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _cairo cairo_t;

namespace tarnwick::gui {

// The script that answers request `id` of a page: its value as a script
// literal, or read with JSON.parse from kParsedAnswerBytes of JSON text on.
inline constexpr std::size_t kParsedAnswerBytes = 4096;
std::string resolve_script(const nlohmann::json& id, bool ok, const nlohmann::json& value);

struct HostHooks {
    // The page asked to start the daemon: the host decides what runs.
    std::function<Result<void>()> start_daemon;
    std::function<Result<void>()> stop_daemon;
    // Capture paused state or the end of a pause changed (the tray shows
    // it); `ends` is the Unix second a timed pause ends, 0 for none.
    std::function<void(bool paused, std::int64_t ends)> capture_paused;
    // A timed pause ends in this many seconds: read the daemon's state then.
    std::function<void(long long seconds)> pause_recheck;
    // Ends the program with the recorded reason.
    std::function<void(const std::string& reason)> quit;
    // The first paint of a window's page (for start-up measurements).
    std::function<void(const std::string& label)> first_paint;
    // The page of the window `label` started listening to an event (main thread).
    std::function<void(const std::string& label, const std::string& event)> listening;
    // An event went out to the pages, from the program or from a page
    // (main thread).
    std::function<void(const std::string& event, const nlohmann::json& payload)> emitted;
    // Whether the dashboard window stands in the taskbar (the tray's
    // taskbar item); unset: as its configuration says.
    std::function<bool()> dashboard_in_taskbar;
};

class WebviewHost : public HostServices {
public:
    // The host adds the windows' own commands ("plugin:…") to `commands`, the
    // table every page command is in, and takes them out when it goes.
    WebviewHost(const AssetTable& assets, CommandTable& commands, Grants grants, HostHooks hooks);
    // Starts the windows' page process now, on the main thread once the
    // display is open, for the host made later to take (a host made without
    // it starts its own): the page process's own start-up then runs beside
    // the rest of the program's.
    static void start_page_process();
    ~WebviewHost() override;
    // On the main thread, at the start of a shut-down: the pages' commands
    // not begun are dropped, and the main loop turns until those running
    // have ended, at most `limit` (a command may wait for a window call on
    // this thread, which the destructor's wait for it would never answer).
    void end_commands(std::chrono::milliseconds limit);

    // Creates a window for `config`, hidden, with its page loading.
    void create_window(const WindowConfig& config);
    bool has_window(const std::string& label) const;
    // Whether this desktop gives the keyboard to every window a program
    // maps (Wayland without overlay surfaces: GNOME), so that no window may
    // show unless the user asked for it.
    static bool every_new_window_takes_keyboard();
    // Shows the window, taking the keyboard when `activate` says so (by
    // default when its configuration does).
    void show_window(const std::string& label, std::optional<bool> activate = std::nullopt);
    // Shows the window without the keyboard and without loading its page
    // while it has none: until the page loads (at its next show_window or
    // load_hidden), `paint` draws the window's whole area (in logical
    // pixels, over a clear window) and a press of the first button on it
    // runs `press`. A window whose page loaded shows as show_window shows it.
    // Main thread.
    void show_without_page(const std::string& label, std::function<void(cairo_t*, int width, int height)> paint,
                           std::function<void()> press);
    // Shows the window like show_window; but while its page has not loaded
    // and the window `first` has not drawn its first frame since it was
    // shown, the page waits: it loads once `first` has drawn (or after a few
    // seconds at the latest), so that the one page process draws the window
    // the user asked for before it starts on another page.
    void show_window_after(const std::string& label, const std::string& first);
    // The page of the window `label`, while it has not loaded, waits for the
    // window `first` to draw its first frame (or for the end of its page's
    // load while `first` stays hidden), a few seconds at the most, whether
    // or not the window is shown meanwhile. Main thread.
    void load_after(const std::string& label, const std::string& first);
    // Creates the window hidden and loads its page now, so that showing it
    // later draws at once; while a window named by hold_preloads_until_drawn
    // has not drawn its first frame, the page waits for that frame instead.
    void preload_window(const WindowConfig& config);
    // The pages preloaded from now on wait until the window `first` has drawn
    // its first frame (or several seconds at the latest): the one page
    // process then draws the window the user sees before the hidden ones.
    // While `first` stays hidden, the end of its page's load ends the wait.
    void hold_preloads_until_drawn(const std::string& first);
    // Loads the page of the window without showing it (nothing when it is
    // loaded already or there is no such window). Main thread.
    void load_hidden(const std::string& label);
    void close_window(const std::string& label);
    // Loads `path` afresh in the page of window `label` (from any thread);
    // a window without a page loads its own route when it is first shown.
    void reload_route(const std::string& label, const std::string& path);
    // What the window manager's close of the window does instead of hiding
    // it (the owner of the window hides it in its own way). Main thread.
    void on_close_request(const std::string& label, std::function<void()> fn);
    // Runs `fn` on the main thread each time the window gains the keyboard
    // focus; false when no such window exists. Main thread.
    bool on_focus_gained(const std::string& label, std::function<void()> fn);
    // Runs `fn` on the main thread each time the window is minimised or
    // comes back from it; false when no such window exists. Main thread.
    bool on_minimized_changed(const std::string& label, std::function<void()> fn);
    // Runs `fn` on the main thread with the new scale factor each time the
    // window's scale changes (display scaling, a monitor of another scale);
    // false when no such window exists. Main thread.
    bool on_scale_changed(const std::string& label, std::function<void(int)> fn);
    // Whether the window is shown; nothing when it does not exist. Main thread.
    std::optional<bool> window_visible(const std::string& label) const;
    // Whether the window's page has had its first paint; nothing when the
    // window does not exist. Main thread.
    std::optional<bool> window_painted(const std::string& label) const;
    // The monitor the display names for the shown window of `label` (on
    // Wayland, the output the compositor says it drew on). Main thread.
    std::optional<MonitorInfo> window_shown_on(const std::string& label) const;
    // Labels of the windows that exist.
    std::vector<std::string> labels() const;
    // Starts a move of the window with the pointer (the left button held),
    // minimises it, and tells whether it is minimised; false or nothing when
    // there is no such window. Main thread.
    bool begin_move(const std::string& label);
    bool minimize(const std::string& label);
    std::optional<bool> minimized(const std::string& label) const;
    // Gives a shown see-through window's page a clear surface to draw on, so
    // that nothing it removed stays on the screen (nothing to do for an
    // opaque or hidden one); false when no such window exists. Main thread.
    bool renew_surface(const std::string& label);

    // HostServices, callable from any thread.
    void emit(const std::string& event, const nlohmann::json& payload,
              const std::optional<std::string>& target_label = std::nullopt) override;
    // The event for the page of `label`, ordered behind every key the window
    // was given before the call: keys the display has sent the program are
    // taken in first, and the page hears the event (emitBehindKeys of the
    // page bridge) when a key of the host's own that follows them reaches it.
    // Callable from any thread.
    void emit_behind_keys(const std::string& label, const std::string& event, const nlohmann::json& payload);
    void capture_paused_changed(bool paused, std::optional<long long> recheck_s = std::nullopt) override;
    std::uint64_t capture_pause_read_started() override;
    void capture_pause_read(std::uint64_t started, bool paused, std::optional<long long> recheck_s) override;
    void open_settings(const std::optional<std::string>& page) override;
    void hide_window(const std::string& label) override;
    void quit(const std::string& reason) override;
    void channel_message(const std::string& window_label, std::uint64_t channel_id, std::string framed) override;
    WindowControl* windows() override { return windows_control_.get(); }
    bool listening(const std::string& event) const override;
    bool listening_in(const std::string& label, const std::string& event) const override;
    void emit_when_heard(const std::string& event, const nlohmann::json& payload, const std::string& label) override;

    // The windows whose pages may send each event (see EventSenders); until
    // it is set, no page may send any.
    void set_event_senders(EventSenders senders);

    // The dashboard page asked for by the request that created the window;
    // taking it empties it.
    std::optional<std::string> take_pending_page();
    // The capture-paused state last broadcast.
    bool capture_paused() const { return capture_paused_.load(); }
    // When the pause last broadcast ends, in Unix seconds; 0 when it runs
    // until the user resumes (or capture is not paused).
    std::int64_t capture_pause_ends() const { return capture_pause_ends_.load(); }

    // Opens a web or mail link in the user's programs; anything else is refused.
    static Result<void> open_external(const std::string& url);
    // The navigation decision for a target address (true: the view may go there).
    static bool navigation_allowed(const std::string& label, const std::string& uri);

private:
    struct Window;
    friend struct HostCallbacks;
    void on_message(Window& w, const std::string& text);
    void resolve(const std::string& label, const nlohmann::json& id, bool ok, const nlohmann::json& value);
    // Runs a script in the page of the window `label`, if it is still there.
    void evaluate(const std::string& label, const std::string& script);
    void emit_behind_keys_on_main(const std::string& label, const std::string& event, const nlohmann::json& payload);
    void emit_on_main(const std::string& event, const nlohmann::json& payload,
                      const std::optional<std::string>& target);
    // A window's own command's call: the asking window, its arguments.
    struct ShellCall {
        Window& w;
        GtkWindow* gw;
        const std::string& cmd;
        const nlohmann::json& args;
        CommandContext& ctx;
        // The text under `key`; empty when it is missing or not a text.
        std::string text(const char* key) const;
        // The boolean `value` a window's switch takes.
        Result<bool> flag() const;
    };
    using ShellHandler = std::function<Result<nlohmann::json>(ShellCall&)>;
    // The windows' own commands, added to the command table by group: each
    // runs on the main thread, handed the asking window.
    void register_window_commands();
    void add_window_command(std::initializer_list<const char*> names, ShellHandler handler);
    void register_app_and_event_commands();
    void register_window_state_commands();
    void register_window_geometry_commands();
    void register_monitor_commands();
    void register_pointer_commands();
    void register_menu_and_launch_commands();
    void open_settings_on_main(std::optional<std::string> page);
    void first_paint(Window& w);
    // The pages that wait for the window `label` load now.
    void release_waiters(const std::string& label);
    void load_page(Window& w);
    // The window's web view, made the first time its page loads or it shows:
    // each view is a page in the page process from the moment it exists.
    void make_view(Window& w);
    // Shows the window on the screen (show_window, once its page may be drawn).
    void map_window(Window& w, std::optional<bool> activate);
    // Shows the window whose show waited for its page's load, if one waits.
    void show_waiting(Window& w);
    void set_listening(const std::string& label, const std::string& event, bool on);
    // The window's page is gone (a new load, its process ended): so are its listeners.
    void forget_listeners(const std::string& label);

    const AssetTable& assets_;
    Grants grants_;
    HostHooks hooks_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* process_anchor_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<HostWindows> windows_control_;
    // The table the windows' own commands are in, and their names.
    CommandTable& commands_;
    std::vector<std::string> window_commands_;
    // Whether the missing compositing manager was reported.
    bool said_opaque_ = false;
    // Whether it was said that a desktop without overlays shows no marks.
    bool said_no_overlays_ = false;
    // The window whose first frame preloaded pages wait for ("" when none).
    std::string preloads_wait_for_;
    // Makes `w`'s page wait for `first`'s first frame, at most `limit_ms`.
    void wait_for_frame(Window& w, const std::string& first, unsigned limit_ms);
    // Ends `w`'s wait for another window's frame (its page is not loaded here).
    void end_wait(Window& w);

    // Held while a pause report is checked, stored and queued, so that the
    // store order is the order of what is told.
    Mutex pause_mutex_;
    // How many pauses and resumes were told: a read marked with an older
    // count was overtaken by one of them.
    std::uint64_t pauses_told_ GUARDED_BY(pause_mutex_) = 0;
    void record_capture_pause(bool paused, std::optional<long long> recheck_s, std::optional<std::uint64_t> read_started);
    std::atomic<bool> capture_paused_{false};
    std::atomic<std::int64_t> capture_pause_ends_{0};
    std::atomic<bool> settings_opening_{false};
    Mutex pending_mutex_;
    std::optional<std::string> pending_page_ GUARDED_BY(pending_mutex_);
    mutable Mutex senders_mutex_;
    EventSenders senders_ GUARDED_BY(senders_mutex_);
    // The events each window's page listens to, as the pages reported them.
    mutable Mutex listen_mutex_;
    std::map<std::string, std::set<std::string>> listening_ GUARDED_BY(listen_mutex_);
    // Events for one page that wait until it listens (emit_when_heard), by
    // window and event.
    std::map<std::pair<std::string, std::string>, nlohmann::json> waiting_events_ GUARDED_BY(listen_mutex_);
    // The work this host queues on the main loop for itself. Last: it ends
    // first, so what the loop takes up after the host's end does nothing.
    MainThreadQueue main_queue_;
};

}  // namespace tarnwick::gui
