// Internal model of the simulated desktop, shared by the service adapters.
// Everything is guarded by State::mu; pointer watch procedures are called
// without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "platform/automation.h"
#include "platform/clipboard.h"
#include "platform/credentials.h"
#include "platform/input.h"
#include "platform/types.h"

namespace tarnwick::platform::sim {

using NodeId = std::int32_t;
inline constexpr NodeId no_node = -1;
inline constexpr NodeId desktop_root = 0;

struct Node {
    NodeId id = no_node;
    std::string key;  // scene id, may be empty
    WindowHandle window = no_window;
    NodeId parent = no_node;
    std::vector<NodeId> children;
    bool alive = true;
    bool control_view = true;

    Role role = Role::panel;
    std::string name, accessible_id, description, localized_role, aria_role;
    std::optional<ProcessId> pid;
    Rect rect;
    bool offscreen = false, enabled = true, focusable = false, password = false;

    bool has_value = false;
    std::u16string value;
    bool read_only = false;
    bool multi_line = false;  // AT-SPI's multi-line state

    bool has_text = false;
    std::optional<std::u16string> text_override;
    bool strip_cr = false;       // the text view leaves out the value's carriage returns
    bool crlf_one_unit = false;  // "\r\n" moves as one character
    std::vector<std::pair<std::size_t, std::size_t>> visible_units;  // empty: whole document
    bool has_text_edit = false;
    // The toolkit that draws the element; a named one takes edits of its
    // text through its text range (replace_text), as the desktop's own do.
    std::string framework;
    bool no_selection = false;  // the text pattern reports no selection at all
    bool ignore_paste = false;  // Ctrl+V leaves the value as it is (an editor that ignores pastes)
    std::uint32_t ignore_pastes = 0;  // so many of the next Ctrl+V presses leave it as it is
    // An edit that replaces the whole last line (the text after the last
    // line feed) takes that line feed with it, as a web page's editor does
    // with the line break before the line it empties.
    bool last_line_takes_break = false;
    // So many reads of the value after each write through the value pattern
    // still give the value as it was, as a provider that answers from a
    // cache the program has not yet told of the change.
    std::uint32_t stale_reads = 0;
    // Those reads give the first half of the new text instead: the field
    // caught midway through taking it (its old text cleared, the new one
    // going in piece by piece).
    bool stale_midway = false;
    // Those reads are not answered at all (the program busy): they fail,
    // and so does every read of its text meanwhile.
    bool stale_unanswered = false;
    std::uint32_t stale_left = 0;
    std::u16string stale_value;

    std::optional<std::int32_t> expand_state;
    // AT-SPI's editable state where the scene sets it; otherwise an element
    // with a writable value or in-place edits carries it.
    std::optional<bool> editable;
    std::vector<std::string> actions;  // the Action interface's names; the first is the default
    int action_count = 0;              // times the default action was done
    std::optional<bool> selected;

    std::u16string newline = u"\n";
    std::size_t caret = 0, anchor = 0;  // UTF-16 offsets into the caret basis

    std::uint32_t cost_ms = 0;
    std::map<std::string, std::string> fail;  // operation ("*" any) -> code
};

struct Window {
    WindowHandle id = no_window;  // its X window id
    ProcessId pid = 0;
    ThreadId tid = 0;
    std::string title, class_name;
    WindowHandle parent = no_window, owner = no_window;
    bool tool = false;  // a floating tool window (X11's utility or toolbar type)
    std::vector<WindowHandle> children;
    bool visible = true;
    Rect rect;
    std::uint32_t dpi = 96;
    NodeId root = no_node;
    // A window whose accessibility tree is not built until it is asked for
    // its accessible object; then built wake_ms later on the clock.
    bool a11y_asleep = false;
    std::uint64_t wake_ms = 0;
    std::optional<std::uint64_t> wake_at;
};

struct Process {
    ProcessId pid = 0;
    std::string image;
    std::vector<std::string> arguments;  // the command line, the program first
    ProcessId parent = 0;
    std::uint64_t start_time = 0;
    std::string access;  // "" readable, else the error code of a query
};

struct PointerWatcher {
    PointerEventProc proc;
    bool installed = false;
    std::deque<PointerEvent> queue;
    bool quit = false;
};

struct State {
    mutable std::mutex mu;
    std::condition_variable pointer_cv;

    std::map<NodeId, Node> nodes;
    NodeId next_node = 1;
    std::map<std::string, NodeId, std::less<>> keys;
    std::map<WindowHandle, Window> windows;
    std::vector<WindowHandle> z_order;  // top-level, topmost first
    WindowHandle next_window = 0x10000;
    std::map<ProcessId, Process> processes;
    WindowHandle foreground = no_window;
    NodeId focused = no_node;

    // Milliseconds on the desktop's clock: its own counter, or a test's
    // manual clock when the desktop follows one.
    std::uint64_t own_ms = 0;
    std::shared_ptr<ManualClock> clock;
    std::chrono::steady_clock::time_point clock_origin;
    std::uint64_t clock_base_ms = 0;
    std::uint64_t last_input_ms = 0;

    std::uint64_t now() const {
        if (!clock) return own_ms;
        return clock_base_ms +
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - clock_origin).count());
    }
    // Time spent by the desktop (a slow call, a time-out, a test's wait).
    void pass(std::uint64_t ms) {
        if (clock) clock->advance(std::chrono::milliseconds(ms));
        else own_ms += ms;
    }

    std::map<ClipboardFormat, std::string> clip;
    std::uint32_t clip_seq = 1;
    // Told of each change of `clip_seq` (see Clipboard::notify_changes).
    std::function<void()> clip_listener;
    // A change of the clipboard's content: the next sequence number, and
    // the listener told. Called with `mu` held.
    void bump_clip_seq() {
        ++clip_seq;
        if (clip_listener) clip_listener();
    }
    bool clip_held = false;
    bool clip_open = false;
    std::map<std::string, ClipboardFormat, std::less<>> formats;
    ClipboardFormat next_format = 0xC000;

    std::set<Key> keys_down;
    // Keys pressed since the last key-state query of each.
    std::set<Key> pressed_since;
    // After this many more injected records the focus moves to the node
    // (and its window to the front): the user clicking away mid-write.
    std::optional<std::pair<std::size_t, NodeId>> focus_after_injected;
    std::optional<char16_t> pending_high;
    std::vector<KeyRecord> injected;

    std::map<ThreadId, PointerWatcher> pointer_watchers;
    // Presses of the scene's "clicks", each followed by its release, waiting
    // for the first pointer watch.
    std::vector<PointerEvent> scripted_clicks;

    std::map<std::string, Credential, std::less<>> credentials;

    std::map<std::string, std::deque<std::string>, std::less<>> fail_next;
    std::map<std::string, std::string, std::less<>> fail_always;

    State();

    // ---- lookups (mu held)
    Node* node(NodeId id);
    const Node* node(NodeId id) const;
    Result<NodeId> node_by_key(std::string_view key) const;
    Window* window(WindowHandle w);
    WindowHandle top_level_of(WindowHandle w) const;
    ProcessId node_pid(const Node& n) const;
    // Below the root of a window whose accessibility tree is not built yet.
    bool hidden(const Node& n) const;

    // A failure injected for the operation, consumed when it is a next-call one.
    std::optional<std::string> injected_failure(std::string_view op);
    // The failure an element call meets: the element is gone, a failure
    // injected for it or the operation, or its cost beyond the time-out.
    // A time-out advances the clock by timeout_ms; a success by the cost.
    std::optional<Error> element_call(NodeId id, std::string_view op, std::uint32_t timeout_ms);

    // ---- tree (mu held)
    NodeId new_node(NodeId parent, WindowHandle w);
    void kill_subtree(NodeId id);
    void preorder(NodeId root, bool include_root, std::vector<NodeId>& out) const;

    // ---- scene building (mu held); errors name `where`
    Result<NodeId> build_element(const nlohmann::json& spec, NodeId parent, WindowHandle w, const std::string& where);
    Result<WindowHandle> build_window(const nlohmann::json& spec, WindowHandle parent, const std::string& where);
    Result<void> build_process(const nlohmann::json& spec, const std::string& where);

    // ---- text of an element
    std::u16string caret_basis(const Node& n) const;
    std::u16string doc_text(const Node& n) const;
    // Unit boundaries (UTF-16 offsets) of the document text: size = units + 1.
    std::vector<std::size_t> unit_bounds(const Node& n) const;
    std::size_t basis_to_doc(const Node& n, std::size_t offset) const;
    std::size_t doc_to_basis(const Node& n, std::size_t offset) const;

    // Makes the window's top-level window the foreground window, on top of
    // the z-order.
    void activate(WindowHandle w);

    // ---- editing (mu held)
    void apply_key(const KeyRecord& r, bool injected);
    void set_clip_text(std::u16string text);
    ClipboardFormat register_format(std::string_view name);
};

Error sim_error(std::string message, std::string_view code);

// A JSON whole number that is not negative.
inline bool natural(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace tarnwick::platform::sim
