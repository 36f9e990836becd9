// The command interface between the pages of the desktop program and its
// host: a page invokes a named command with a JSON argument object and waits
// for one answer (a JSON value, or an error text).
//
// A handler is a plain function of the arguments and the call's context. It
// runs on a worker thread of the host, never on the GTK main thread, so it
// may block on the daemon or on files; anything that must touch a window
// goes through the context's `host` services, which marshal to the main
// thread themselves.
//
// Handlers of every feature register into one `CommandTable` at start-up
// (see register_command below); a name that no handler took is answered
// "Command {name} not found".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::gui {

class HostServices;
class WindowControl;

// What a handler knows about the call besides its arguments.
struct CommandContext {
    // The command's name exactly as the page passed it.
    std::string command;
    // Label of the window whose page made the call ("settings", "caret-1"...).
    std::string window_label;
    // Services of the running host (windows, events, tray, exit). Null when a
    // handler is called outside a running host (unit tests of pure handlers).
    HostServices* host = nullptr;
};

using CommandHandler = std::function<Result<nlohmann::json>(const nlohmann::json& args, CommandContext& ctx)>;

// Answers a window's command, once.
using CommandAnswer = std::function<void(Result<nlohmann::json>)>;
// A command that acts on the window whose page asked ("plugin:window|…": its
// size, its focus, a menu at it). The host runs it on its main thread, where
// that page's message arrives and where a window may be touched, and it
// answers through `answer`, at once or later (a menu answers when it closes).
using WindowCommandHandler =
    std::function<void(const nlohmann::json& args, CommandContext& ctx, CommandAnswer answer)>;

// The fixed set of commands the host serves, by exact, case-sensitive name:
// the ones a worker runs and the window's own ones share one set of names.
class CommandTable {
public:
    // Adds a command; a name registered twice (of either kind) keeps the
    // later handler (and says so in the log), so one feature can never
    // silently shadow another.
    void add(std::string name, CommandHandler handler);
    void add_window_command(std::string name, WindowCommandHandler handler);
    // Takes a command out (its handler's owner is going).
    void remove(std::string_view name);
    // Null when no handler a worker runs has this exact name.
    const CommandHandler* find(std::string_view name) const;
    // Null when no window's own command has this exact name.
    const WindowCommandHandler* find_window_command(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr || find_window_command(name) != nullptr; }
    std::vector<std::string> names() const;
    std::size_t size() const { return handlers_.size() + window_handlers_.size(); }

private:
    std::map<std::string, CommandHandler, std::less<>> handlers_;
    std::map<std::string, WindowCommandHandler, std::less<>> window_handlers_;
};

// The registration function features call at start-up.
inline void register_command(CommandTable& table, std::string name, CommandHandler handler) {
    table.add(std::move(name), std::move(handler));
}

// Host services a handler may use. The running GTK host implements them;
// every call may be made from any thread.
class HostServices {
public:
    virtual ~HostServices() = default;

    // Sends an event to every window, or to the one window with `target_label`.
    virtual void emit(const std::string& event, const nlohmann::json& payload,
                      const std::optional<std::string>& target_label = std::nullopt) = 0;
    // Capture was paused or resumed: tells every window
    // ("tarnwick:capture-paused") and rebuilds the tray menu. `recheck_s`, when
    // given, schedules a fresh status read that long from now (the end of a
    // timed pause).
    virtual void capture_paused_changed(bool paused, std::optional<long long> recheck_s = std::nullopt) = 0;
    // A read of the daemon's pause state: its mark taken before asking, and
    // the answer told with it. An answer to a read that began before a pause
    // or a resume was last told may predate that change, and is dropped.
    virtual std::uint64_t capture_pause_read_started() { return 0; }
    virtual void capture_pause_read(std::uint64_t started, bool paused, std::optional<long long> recheck_s) {
        (void)started;
        capture_paused_changed(paused, recheck_s);
    }
    // Opens (or brings forward) the settings window on `page`.
    virtual void open_settings(const std::optional<std::string>& page) = 0;
    // Hides the window with this label; nothing when it does not exist.
    virtual void hide_window(const std::string& label) = 0;
    // Records the exit reason (first one wins) and ends the program.
    virtual void quit(const std::string& reason) = 0;
    // Hands one message of a streaming channel (see channel.h), already
    // framed as JSON text, to the page of the window `window_label`, in the
    // order of the calls; nothing when that window is gone. A host without
    // pages has nobody to hand it to.
    virtual void channel_message(const std::string& window_label, std::uint64_t channel_id, std::string framed) {
        (void)window_label, (void)channel_id, (void)framed;
    }
    // The operations on the program's windows (see window_control.h); null
    // in a host without windows.
    virtual WindowControl* windows() { return nullptr; }
    // The event for the page of the window `label` alone, as `emit`; while
    // that page does not listen to it, it waits until the page does (a later
    // one for the same page and event takes its place).
    virtual void emit_when_heard(const std::string& event, const nlohmann::json& payload, const std::string& label) {
        emit(event, payload, label);
    }
    // Whether the page of some window listens to `event` now (pages say so
    // when they start and stop listening). A host without pages has none.
    virtual bool listening(const std::string& event) const {
        (void)event;
        return false;
    }
    // Whether the page of the window `label` listens to `event` now.
    virtual bool listening_in(const std::string& label, const std::string& event) const {
        (void)label, (void)event;
        return false;
    }
};

}  // namespace tarnwick::gui
