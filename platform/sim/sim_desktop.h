// A desktop held in memory: windows with processes, titles and element
// trees; focus; a clipboard with a sequence number; keyboard injection that
// edits the focused element; pointer events for pointer watches; a credential
// store; and a manual millisecond clock behind the tick count.
//
// A scene is loaded from JSON (see scene.md beside this file) and can then be
// changed by the test or program driving it. Every service can be made to
// fail the way the real one does, for the next call(s) of an operation or
// always for one element: no foreground window, element gone, access
// denied, time-out, password field, busy clipboard. Time-outs are simulated
// on the manual clock: a call that times out advances it by the client's
// time-out, so nothing here waits in real time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "platform/input.h"
#include "platform/platform.h"

namespace tarnwick::platform::sim {

struct State;

class SimDesktop {
public:
    // An empty desktop: no windows, nothing in front, an empty clipboard.
    SimDesktop();
    ~SimDesktop();
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

    // Loading fails with code "invalid_scene" and a message naming the place
    // in the scene that is wrong; nothing half-loaded is returned.
    static Result<std::shared_ptr<SimDesktop>> load_file(const std::filesystem::path& path);
    static Result<std::shared_ptr<SimDesktop>> load_text(std::string_view json_text);
    static Result<std::shared_ptr<SimDesktop>> load_json(const nlohmann::json& scene);

    // The services, all backed by this desktop.
    Services services();
    // What a desktop session of `kind` gives a program. A Wayland session
    // withholds what Wayland withholds from an ordinary program: no key
    // state and no key injection (no input service), no clipboard shared
    // with background programs, no list of the windows; the accessibility
    // tree, the window in front and the credentials stay.
    enum class SessionProfile { x11, wayland };
    Services services(SessionProfile kind);

    // Puts another scene in place of this one while the services stay in
    // use: its windows, processes, foreground, focus and idle time replace
    // the old ones, whose elements go stale like closed windows; its
    // clipboard, credentials, failures and clicks are added as at a load.
    // The clock goes on, so a scene with a "tick" is refused. A scene that
    // does not load is refused with "invalid_scene" and changes nothing.
    Result<void> replace_scene(const nlohmann::json& scene);

    // ---- windows and processes
    Result<void> add_process(const nlohmann::json& spec);
    // Adds a top-level window (scene form) on top of the z-order.
    Result<WindowHandle> add_window(const nlohmann::json& spec);
    Result<void> close_window(WindowHandle w);
    Result<void> set_foreground(WindowHandle w);  // no_window: nothing in front
    Result<void> set_title(WindowHandle w, std::string title);

    // ---- elements, addressed by their scene "id"
    Result<void> add_element(std::string_view parent_id, const nlohmann::json& spec);
    // Removes the element and its subtree; handles to them go stale.
    Result<void> remove_element(std::string_view id);
    Result<void> focus(std::string_view id);
    Result<void> set_name(std::string_view id, std::string name);
    Result<void> set_value(std::string_view id, std::string value);
    // Caret and selection length in UTF-16 units of the element's value.
    Result<void> set_caret(std::string_view id, std::size_t caret, std::size_t selection_length = 0);
    Result<std::string> value_of(std::string_view id) const;
    Result<std::pair<std::size_t, std::size_t>> caret_of(std::string_view id) const;
    std::optional<std::string> focused_id() const;
    Result<int> action_count(std::string_view id) const;

    // ---- clipboard as other programs change it
    void set_clipboard_text(std::string_view text);
    // Adds a format by name (registering it) with raw bytes.
    void set_clipboard_format(std::string_view name, std::string bytes);
    void clear_clipboard();
    // While held, opening the clipboard fails "busy".
    void hold_clipboard(bool held);
    std::optional<std::string> clipboard_text() const;

    // ---- input as the user makes it
    void user_key(Key key, bool down);
    // The same, as the X server would stamp it at `at`: a test states how
    // long a tap was instead of sleeping for it (a busy machine sleeps longer).
    void user_key_at(Key key, bool down, std::chrono::steady_clock::time_point at);
    void user_type(std::string_view text);
    // Delivers a pointer event to every thread watching the pointer.
    void pointer(const PointerEvent& event);
    // Every keyboard record injected through send_input, in order.
    std::vector<KeyRecord> injected_keys() const;
    // After `records` more injected keyboard records, the focus moves to the
    // element and its window comes to the front, as when the user clicks
    // elsewhere in the middle of a write.
    Result<void> move_focus_after_injected(std::size_t records, std::string_view id);

    // ---- time
    // From now on the desktop's clock is the given manual clock: time-outs
    // and slow calls advance it, and advancing it moves the tick count. The
    // tick count goes on from where it stood.
    void follow_clock(std::shared_ptr<ManualClock> clock);
    void advance(std::uint64_t ms);
    std::uint64_t now_ms() const;
    // The user's last input happened ms ago.
    void set_idle(std::uint64_t ms);

    // ---- failures
    // The next `times` calls of an operation fail with the code. Operation
    // names: see scene.md ("foreground_window", "focused_element",
    // "build_cache", "clipboard_open", "send_input", ...).
    void fail_next(std::string op, std::string code, int times = 1);
    // Every call of the operation fails until clear_failures().
    void fail_always(std::string op, std::string code);
    // Every call of the operation on this element fails ("*": any operation).
    Result<void> fail_element(std::string_view id, std::string op, std::string code);
    void clear_failures();

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::platform::sim
