// Internal model of the simulated desktop, shared by the service adapters.
// Everything is guarded by State::mu; pointer watch procedures are called
// without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/mutex_variants.h"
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
    // Edits through the value or the editable text answer success and leave
    // the value as it is (a browser's text area over the accessibility bus).
    bool ignore_edits = false;
    std::uint32_t ignore_pastes = 0;  // so many of the next Ctrl+V presses leave it as it is
    // What the next Ctrl+V pastes in place of the clipboard's text, as a
    // program does that reads the clipboard for a paste after something
    // else took the clipboard's place.
    std::optional<std::u16string> pastes_instead;
    // A Ctrl+C reaches the clipboard so long after the key (a busy program
    // working through the keys before it).
    std::uint64_t copy_lag_ms = 0;
    // The lags of the next copies of a selection, one each in turn; once
    // they are used up, `copy_lag_ms` holds.
    std::vector<std::uint64_t> copy_lags_ms;
    // A program that takes its keys slowly: each key press reaches the
    // element so many milliseconds after the one before it (the X server
    // has them at once; the program works through its queue). Its tree
    // shows only the keys taken, and a Ctrl+C among them copies when its
    // turn comes.
    std::uint64_t key_ms = 0;
    // After so many key presses taken, the program takes no more: the rest
    // stay queued for good (a program that hung).
    std::optional<std::uint64_t> stops_after_keys;
    std::uint64_t keys_taken = 0;
    struct QueuedKey {
        KeyRecord record;
        bool ctrl = false, shift = false;  // the modifiers as the key was sent
        std::uint64_t due = 0;             // on the desktop's clock
    };
    std::deque<QueuedKey> queued_keys;
    std::uint64_t last_key_due = 0;
    // An edit that replaces the whole last line (the text after the last
    // line feed) takes that line feed with it, as a web page's editor does
    // with the line break before the line it empties.
    bool last_line_takes_break = false;
    // After each paste, so many of the next selections made through the
    // tree are taken away again by the program's own caret move to the
    // paste's end, which comes after the paste shows in the text (Gecko on
    // a loaded machine).
    std::uint32_t paste_caret_late = 0;
    std::uint32_t late_carets_left = 0;
    std::size_t paste_end = 0;
    // Left and Right with a selection move one character on from where the
    // selection's moving end stands (Right after a backward selection: one
    // character after its start), as LibreOffice Writer's document does;
    // otherwise they collapse a selection to its start or end.
    bool arrows_from_active_end = false;
    // A copy of a selection across lines puts a blank line between them,
    // as a page's editor copies its paragraphs (its tree's text has one
    // line break between them).
    bool copies_blocks_apart = false;
    // The most characters the field takes (a web page's maxlength); a
    // paste or key past them keeps their start. Shown in the tree unless
    // `max_length_hidden` (Gecko shows no such attribute).
    std::optional<std::int32_t> max_length;
    bool max_length_hidden = false;
    // Ctrl+C with nothing selected copies the caret's whole line and its
    // line break, as a code editor does (Monaco).
    bool copies_line_unselected = false;
    // Reports the focused state whether or not it holds the focus (Qt marks
    // its focus widget and the boxes around it so).
    bool focused_state = false;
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

// A key feed's side in the desktop: the keys it hears, their state as it
// last heard them, and the changes it has not read yet.
struct KeyListener {
    std::vector<Key> keys;
    std::vector<bool> down;
    std::vector<KeyChange> queue;
};

struct State {
    mutable Mutex mu;
    CondVar pointer_cv;
    StopCondVar key_cv;  // a key feed's change waits

    std::map<NodeId, Node> nodes GUARDED_BY(mu);
    NodeId next_node GUARDED_BY(mu) = 1;
    std::map<std::string, NodeId, std::less<>> keys GUARDED_BY(mu);
    std::map<WindowHandle, Window> windows GUARDED_BY(mu);
    std::vector<WindowHandle> z_order GUARDED_BY(mu);  // top-level, topmost first
    WindowHandle next_window GUARDED_BY(mu) = 0x10000;
    std::map<ProcessId, Process> processes GUARDED_BY(mu);
    WindowHandle foreground GUARDED_BY(mu) = no_window;
    NodeId focused GUARDED_BY(mu) = no_node;

    // Milliseconds on the desktop's clock: its own counter, or a test's
    // manual clock when the desktop follows one.
    std::uint64_t own_ms GUARDED_BY(mu) = 0;
    std::shared_ptr<ManualClock> clock GUARDED_BY(mu);
    std::chrono::steady_clock::time_point clock_origin GUARDED_BY(mu);
    std::uint64_t clock_base_ms GUARDED_BY(mu) = 0;
    std::uint64_t last_input_ms GUARDED_BY(mu) = 0;

    std::uint64_t now() const REQUIRES(mu) {
        if (!clock) return own_ms;
        return clock_base_ms +
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady() - clock_origin).count());
    }
    // Time spent by the desktop (a slow call, a time-out, a test's wait).
    void pass(std::uint64_t ms) REQUIRES(mu) {
        if (clock) clock->advance(std::chrono::milliseconds(ms));
        else own_ms += ms;
    }

    std::map<ClipboardFormat, std::string> clip GUARDED_BY(mu);
    std::uint32_t clip_seq GUARDED_BY(mu) = 1;
    // Told of each change of `clip_seq` (see Clipboard::notify_changes).
    std::function<void()> clip_listener GUARDED_BY(mu);
    // A change of the clipboard's content: the next sequence number, and
    // the listener told.
    void bump_clip_seq() REQUIRES(mu) {
        ++clip_seq;
        clip_cv.notify_all();
        if (clip_listener) clip_listener();
    }
    // A new content in place, whose owner is `owner` (0: another program;
    // none: nobody), recorded for Clipboard::changes_since and stamped as
    // the key feeds stamp.
    std::deque<ClipboardChange> clip_changes GUARDED_BY(mu);
    CondVar clip_cv;
    void note_clip_change(std::optional<std::int32_t> owner) REQUIRES(mu) {
        clip_changes.push_back(ClipboardChange{clip_seq, owner, std::chrono::steady_clock::now()});
        while (clip_changes.size() > 64) clip_changes.pop_front();
    }
    bool clip_held GUARDED_BY(mu) = false;
    // The copies on their way from lagging programs: their text, when (on
    // the desktop's clock) each lands on the clipboard and whose it is.
    struct LateCopy {
        std::u16string text;
        std::uint64_t due = 0;
        ProcessId pid = 0;
    };
    std::vector<LateCopy> late_copies GUARDED_BY(mu);
    // Puts the late copies that are due on the clipboard, in their order.
    void land_late_copy() REQUIRES(mu);
    // The process whose content the clipboard holds: a scene's program
    // that copied, this process for what it wrote, 0 for another program.
    ProcessId clip_owner GUARDED_BY(mu) = 0;
    bool clip_open GUARDED_BY(mu) = false;
    std::map<std::string, ClipboardFormat, std::less<>> formats GUARDED_BY(mu);
    ClipboardFormat next_format GUARDED_BY(mu) = 0xC000;

    std::set<Key> keys_down GUARDED_BY(mu);
    std::vector<std::weak_ptr<KeyListener>> key_listeners GUARDED_BY(mu);
    // Each open feed hears the change of `keys_down` just made, stamped as
    // it is made.
    // Tells the key feeds what moved; each change is stamped `at` (the X
    // server's time of the event), now when not given.
    void tell_key_listeners(std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) REQUIRES(mu);
    // Keys pressed since the last key-state query of each.
    std::set<Key> pressed_since GUARDED_BY(mu);
    // After this many more injected records the focus moves to the node
    // (and its window to the front): the user clicking away mid-write.
    std::optional<std::pair<std::size_t, NodeId>> focus_after_injected GUARDED_BY(mu);
    std::optional<char16_t> pending_high GUARDED_BY(mu);
    std::vector<KeyRecord> injected GUARDED_BY(mu);

    std::map<ThreadId, PointerWatcher> pointer_watchers GUARDED_BY(mu);
    // Presses of the scene's "clicks", each followed by its release, waiting
    // for the first pointer watch.
    std::vector<PointerEvent> scripted_clicks GUARDED_BY(mu);

    std::map<std::string, Credential, std::less<>> credentials GUARDED_BY(mu);

    std::map<std::string, std::deque<std::string>, std::less<>> fail_next GUARDED_BY(mu);
    std::map<std::string, std::string, std::less<>> fail_always GUARDED_BY(mu);

    State();

    // ---- lookups (mu held)
    Node* node(NodeId id) REQUIRES(mu);
    const Node* node(NodeId id) const REQUIRES(mu);
    Result<NodeId> node_by_key(std::string_view key) const REQUIRES(mu);
    Window* window(WindowHandle w) REQUIRES(mu);
    WindowHandle top_level_of(WindowHandle w) const REQUIRES(mu);
    ProcessId node_pid(const Node& n) const REQUIRES(mu);
    // Below the root of a window whose accessibility tree is not built yet.
    bool hidden(const Node& n) const REQUIRES(mu);

    // A failure injected for the operation, consumed when it is a next-call one.
    std::optional<std::string> injected_failure(std::string_view op) REQUIRES(mu);
    // The failure an element call meets: the element is gone, a failure
    // injected for it or the operation, or its cost beyond the time-out.
    // A time-out advances the clock by timeout_ms; a success by the cost.
    std::optional<Error> element_call(NodeId id, std::string_view op, std::uint32_t timeout_ms) REQUIRES(mu);

    // ---- tree (mu held)
    NodeId new_node(NodeId parent, WindowHandle w) REQUIRES(mu);
    void kill_subtree(NodeId id) REQUIRES(mu);
    void preorder(NodeId root, bool include_root, std::vector<NodeId>& out) const REQUIRES(mu);

    // ---- scene building (mu held); errors name `where`
    Result<NodeId> build_element(const nlohmann::json& spec, NodeId parent, WindowHandle w, const std::string& where)
        REQUIRES(mu);
    Result<WindowHandle> build_window(const nlohmann::json& spec, WindowHandle parent, const std::string& where)
        REQUIRES(mu);
    Result<void> build_process(const nlohmann::json& spec, const std::string& where) REQUIRES(mu);

    // ---- text of an element
    std::u16string caret_basis(const Node& n) const REQUIRES(mu);
    std::u16string doc_text(const Node& n) const REQUIRES(mu);
    // Unit boundaries (UTF-16 offsets) of the document text: size = units + 1.
    std::vector<std::size_t> unit_bounds(const Node& n) const REQUIRES(mu);
    std::size_t basis_to_doc(const Node& n, std::size_t offset) const REQUIRES(mu);
    std::size_t doc_to_basis(const Node& n, std::size_t offset) const REQUIRES(mu);

    // Makes the window's top-level window the foreground window, on top of
    // the z-order.
    void activate(WindowHandle w) REQUIRES(mu);

    // ---- editing (mu held)
    void apply_key(const KeyRecord& r, bool injected,
                   std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) REQUIRES(mu);
    // The focused element's program taking one key, with the modifiers it
    // was sent with, at `at_ms` on the desktop's clock.
    void take_key(Node& n, const KeyRecord& r, bool ctrl, bool shift, std::uint64_t at_ms) REQUIRES(mu);
    // The keys queued for slow programs that are due by now, taken in order.
    void take_due_keys() REQUIRES(mu);
    std::set<NodeId> slow_nodes GUARDED_BY(mu);  // elements with keys queued
    bool taking_keys GUARDED_BY(mu) = false;
    void set_clip_text(std::u16string text, ProcessId owner = 0) REQUIRES(mu);
    ClipboardFormat register_format(std::string_view name) REQUIRES(mu);
};

Error sim_error(std::string message, std::string_view code);

// A JSON whole number that is not negative.
inline bool natural(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace tarnwick::platform::sim
