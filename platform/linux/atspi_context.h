// What the accessibility backend keeps of one connection to the session's
// accessibility bus (the lock every libatspi call holds, what was last read
// of each element until its program reports a change, the frames matched
// to windows), and the reads of an element that the automation client and
// the desktop made of frames and the text interfaces share, and the
// matching of windows to frames (internal to platform/linux).
#pragma once

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex_variants.h"
#include "base/result.h"
#include "platform/automation.h"
#include "platform/desktop.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/element_memo.h"
#include "platform/linux/frame_memo.h"
#include "platform/linux/rich_text.h"
#include "platform/linux/typing_notices.h"

namespace tarnwick::platform::linux_backend {

// ---------------------------------------------------------------- facts of one element

enum Iface : unsigned {
    if_text = 1,
    if_editable = 2,
    if_value = 4,
    if_action = 8,
    if_component = 16,
    if_document = 32,
    if_collection = 64,
};

struct Info {
    AtspiRole role = ATSPI_ROLE_INVALID;
    std::string name;
    std::uint64_t states = 0;
    unsigned ifaces = 0;
    bool has(AtspiStateType s) const { return (states >> s) & 1u; }
};

// A list that makes its rows when asked for them, while it is not on screen
// (in a popover that is not open): its rows show nothing, and asking for
// them makes the program build each one, to let it go seconds later. gedit
// keeps such a list of its 152 languages in a closed popover, and reading
// it was two thirds of the calls gedit answered while the user typed.
inline bool rows_hidden(const Info& i) {
    return i.has(ATSPI_STATE_MANAGES_DESCENDANTS) && !i.has(ATSPI_STATE_SHOWING);
}

// A strong reference to a GObject of libatspi.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* adopt) : p(adopt) {}
    Ref(const Ref& o) : p(o.p) {
        if (p) g_object_ref(p);
    }
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref& operator=(Ref o) {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() {
        if (p) g_object_unref(p);
    }
    explicit operator bool() const { return p != nullptr; }
    T* get() const { return p; }
};
using Acc = Ref<AtspiAccessible>;

inline Acc share(AtspiAccessible* a) {
    if (a) g_object_ref(a);
    return Acc(a);
}

// ---------------------------------------------------------------- context

// How long a call this backend makes itself waits for its answer: the one
// libatspi's own calls wait (libatspi keeps it for the whole process, as
// this does).
inline std::atomic<int> call_timeout_ms{3000};

class AtspiContext {
public:
    // libatspi is not thread-safe; every call into it holds this lock.
    RecursiveMutex mu;

    // What is kept of an element stands longer while its program reports
    // no element or text coming or going but the user's typing (see
    // ElementMemo). A program filling in a page, the case a lost notice
    // comes from, reports such changes all along; states and properties
    // change without it (a GTK editor checks menu items as the user types,
    // and its list cells, made for one reading, report their end).
    AtspiContext() {
        known.set_changes([this](const std::string& key) { return content_changes_of(key); });
    }
    AtspiContext(const AtspiContext&) = delete;
    AtspiContext& operator=(const AtspiContext&) = delete;

    // Handles messages the accessibility bus sent meanwhile (cache updates,
    // registry notices), so they never pile up unread.
    void drain() {
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    }

    void set_timeout(std::chrono::milliseconds transaction) {
        const int ms = static_cast<int>(std::clamp<long long>(transaction.count(), 100, 600000));
        if (ms != timeout_ms_) {
            atspi_set_timeout(ms, std::max(ms, 15000));
            timeout_ms_ = ms;
            call_timeout_ms.store(ms, std::memory_order_relaxed);
        }
    }

    int timeout_ms() const { return timeout_ms_ > 0 ? timeout_ms_ : 3000; }

    std::map<std::string, ProcessId> pid_of_bus;
    // Programs whose cache did not answer in one call: read element by
    // element from then on.
    std::set<std::string> no_bulk;
    std::set<std::string> bulk_ok;
    // Programs that do not answer GetChildren: asked child by child.
    std::set<std::string> no_children_call;
    // Programs that did not answer for all of an element's properties in
    // one call: asked for its name and its number of children one by one.
    std::set<std::string> no_get_all;
    // The toolkit of each program, by bus name, as it names itself.
    std::map<std::string, std::string> toolkit_of_bus;
    // Programs already asked for their attributes (see wake_program).
    std::set<std::string> woken;
    // The focused element found last, with the frame it was found in: it is
    // asked whether it still holds the focus before its program is asked
    // to search its window (or, without the collection query, as in GTK 4,
    // before the window is walked) again.
    Acc walked_focus, walked_frame;
    // Notices of an element gaining or losing the focus, counted: the
    // element found last stands only while none came since. An element
    // may keep its focused state when the focus leaves its part of the
    // window (a browser's page field, when the user goes to the address
    // bar).
    std::uint64_t focus_moves = 0, walked_focus_at = 0;
    // The elements their programs last said gained the focus, latest
    // first. A program may send such a notice late, or mark an element
    // focused that does not take the keys (Qt 5 does both: the current
    // row of a list keeps its focused state when the list has lost the
    // focus), so these are candidates only: one is taken once its program
    // confirms it focused, showing and editable, and only for a frame
    // whose program gives no answer to the focused-element query, where
    // the other way is a walk costing a round trip per element.
    // Kept per program (by bus name), so that the notices of other
    // programs (this product's own windows among them) push none of a
    // program's out.
    std::map<std::string, std::vector<Acc>> focus_gained;
    static constexpr std::size_t kFocusCandidates = 4, kFocusPrograms = 32;
    // Windows whose program showed no frame, and until when that answer
    // stands.
    NoFrameMemo no_frame;
    // Frames already matched to windows, checked again before each use.
    std::map<WindowHandle, AtspiAccessible*> frame_of_window;
    // By how much each program's extents are to be multiplied to be the
    // display's pixels, by bus name; found from a frame and its window
    // (see extents_scale.h), 1 for a program not measured yet.
    std::map<std::string, int> scale_of_bus;
    int scale_of(AtspiAccessible* a) const {
        auto* obj = reinterpret_cast<AtspiObject*>(a);
        if (!obj || !obj->app || !obj->app->bus_name) return 1;
        const auto it = scale_of_bus.find(obj->app->bus_name);
        return it == scale_of_bus.end() ? 1 : it->second;
    }

    // Change notices of the programs, counted by their bus name: a stamp
    // moves when its program reported a change since it was last taken.
    // Counted while the notices are drained, under `mu`.
    AtspiEventListener* listener = nullptr;
    std::uint64_t notices = 0;
    std::uint64_t unattributed_at = 0;  // a notice naming no program counts for all
    std::unordered_map<std::string, std::uint64_t> changed_at;
    // The same, counting only the notices other than those of the user
    // typing into the focused field (see typing_notice).
    std::unordered_map<std::string, std::uint64_t> changed_beyond_typing_at;
    // The same, counting only the notices of elements or text coming and
    // going (children and text changed), other than typing's.
    std::unordered_map<std::string, std::uint64_t> content_changed_at;

    // What was last read of an element, by bus name and path, kept until
    // the element's program reports a change to it: its facts (role, name,
    // states, interfaces), its children and its whole text. A program
    // reports each change with a notice from the element itself (its
    // children's with one from the parent); notices about the caret, the
    // selection, extents or a value leave everything as it is, and one
    // about its text drops only the text of an editable field (named by
    // its label, not its content). Used only while the notices are listened
    // to, so that a page read again asks its program only about what changed.
    struct Known {
        std::optional<Info> info;
        std::optional<std::vector<Acc>> children;
        std::optional<std::string> text;
        // Whether an object of a rich text's content is laid out as a block.
        std::optional<bool> block;
        // Its parent: a child moved elsewhere is named by the notice of its
        // old parent losing it, which drops all of it.
        std::optional<Acc> parent;
        // The part of its text its box shows (character offsets) and when
        // that was read. A program tells nothing when a view is scrolled,
        // so this stands only for a while (kShownFor), like a reading of a
        // window whose program reported nothing; a notice of the element's
        // text, extents or visible data drops it.
        std::optional<std::pair<std::int32_t, std::int32_t>> shown;
        std::chrono::steady_clock::time_point shown_at{};
    };
    static constexpr std::chrono::seconds kShownFor{30};
    ElementMemo<Known> known;

    static std::string key_of(AtspiAccessible* a) {
        auto* obj = reinterpret_cast<AtspiObject*>(a);
        if (!obj || !obj->app || !obj->app->bus_name || !obj->path) return {};
        return std::string(obj->app->bus_name) + "|" + obj->path;
    }

    // A reading notes the count of drops when it begins; one that began
    // before a drop of its own element may have read across the change, and
    // is not kept.
    std::uint64_t drops() const { return known.drops(); }
    template <class F>
    void keep(const std::string& key, std::uint64_t before, F&& put) {
        if (plugged.contains(key.substr(0, key.find('|')))) return;
        known.keep(key, before, std::forward<F>(put));
    }

    // Programs whose elements are plugged below another program's (the web
    // process of WebKitGTK, which shows GNOME Web's page below a filler of
    // the browser's window), and the programs they are plugged into. Such
    // a web process sends no notice when its page changes its text or its
    // elements, so nothing read of it is kept, and the window it is shown
    // in has no change stamp: each read of it is made afresh.
    std::set<std::string> plugged, hosts;
    void note_plug(const std::string& host, const std::string& guest) {
        if (host.empty() || guest.empty() || host == guest || plugged.contains(guest)) return;
        plugged.insert(guest);
        hosts.insert(host);
        known.drop({}, Drop::all);  // what was kept of it before it was known to be plugged
    }

    // Forgets what was kept of an element this process just wrote to: the
    // program's notice of the change may still be on its way, and a read
    // before it arrives would give the text as it was before the write.
    void forget_written(AtspiAccessible* a) { drop(a, Drop::all); }

    using Drop = ElementMemo<Known>::Drop;
    // An element without a bus name or path drops everything.
    void drop(AtspiAccessible* a, Drop what) { known.drop(key_of(a), what); }

    void note_change(const AtspiEvent& ev) {
        ++notices;
        auto* obj = reinterpret_cast<AtspiObject*>(ev.source);
        const std::string_view t = ev.type ? ev.type : "";
        // Classified before the notice drops anything of its source.
        const bool typing = typing_notice(t, ev.detail2, is_focused_field(ev.source) || is_found_focus(ev.source),
                                          is_layout_part(ev.source));
        if (obj && obj->app && obj->app->bus_name) {
            changed_at[obj->app->bus_name] = notices;
            if (!typing) changed_beyond_typing_at[obj->app->bus_name] = notices;
            if (!typing && content_notice(t))
                content_changed_at[obj->app->bus_name] = notices;
        } else {
            unattributed_at = notices;
        }
        if (t.starts_with("object:state-changed:focused")) {
            ++focus_moves;
            if (ev.detail1 == 1 && ev.source && obj && obj->app && obj->app->bus_name) {
                // Programs that left are not told apart from those that
                // stay: past the bound all are forgotten, and each fills
                // its list again with its next notice.
                if (focus_gained.size() >= kFocusPrograms && !focus_gained.contains(obj->app->bus_name))
                    focus_gained.clear();
                auto& list = focus_gained[obj->app->bus_name];
                std::erase_if(list, [&](const Acc& a) { return a.get() == ev.source; });
                list.insert(list.begin(), share(ev.source));
                if (list.size() > kFocusCandidates) list.pop_back();
            }
        }
        for (std::string_view kind : {"object:bounds-changed", "object:visible-data-changed"})
            if (t.starts_with(kind)) {
                drop(ev.source, Drop::shown);
                return;
            }
        for (std::string_view kind : {"object:text-caret-moved", "object:text-selection-changed",
                                      "object:text-attributes-changed", "object:property-change:accessible-value"})
            if (t.starts_with(kind)) return;
        if (t.starts_with("object:children-changed")) {
            drop(ev.source, Drop::children);
            // The child added or removed: its own parent and place changed.
            if (G_VALUE_HOLDS_OBJECT(&ev.any_data))
                if (auto* child = ATSPI_ACCESSIBLE(g_value_get_object(&ev.any_data))) drop(child, Drop::all);
            return;
        }
        if (t.starts_with("object:text-changed") && is_field(ev.source)) {
            drop(ev.source, Drop::text);
            return;
        }
        drop(ev.source, Drop::all);
    }

    std::optional<std::uint64_t> stamp_of(const std::string& bus) const {
        if (hosts.contains(bus)) return std::nullopt;
        auto it = changed_at.find(bus);
        return std::max(unattributed_at, it == changed_at.end() ? 0 : it->second);
    }
    std::optional<std::uint64_t> stamp_beyond_typing_of(const std::string& bus) const {
        if (hosts.contains(bus)) return std::nullopt;
        auto it = changed_beyond_typing_at.find(bus);
        return std::max(unattributed_at, it == changed_beyond_typing_at.end() ? 0 : it->second);
    }

    // By an element's key ("bus|path"): where its program's count of
    // elements or text coming or going stands; a program whose elements
    // are plugged into another's counts every notice, as its window has no
    // stamp of its own, and so does a notice naming no program.
    std::uint64_t content_changes_of(const std::string& key) const {
        const std::string bus = key.substr(0, key.find('|'));
        if (hosts.contains(bus)) return notices;
        auto it = content_changed_at.find(bus);
        return std::max(unattributed_at, it == content_changed_at.end() ? 0 : it->second);
    }

    ~AtspiContext() {
        if (listener) {
            atspi_event_listener_deregister(listener, "object:", nullptr);
            g_object_unref(listener);
        }
        for (auto& [_, f] : frame_of_window) g_object_unref(f);
    }

private:
    bool is_field(AtspiAccessible* a) const {
        const auto* kept = known.find(key_of(a));
        return kept && kept->info && (kept->info->ifaces & if_editable) && kept->info->has(ATSPI_STATE_EDITABLE);
    }
    bool is_focused_field(AtspiAccessible* a) const {
        const auto* kept = known.find(key_of(a));
        return is_field(a) && kept->info->has(ATSPI_STATE_FOCUSED);
    }
    // The element found holding the focus last, while no notice of the
    // focus moving came since: Chromium's text inputs report their typed
    // characters from an element that shows neither an editable state nor
    // the interface to edit it.
    bool is_found_focus(AtspiAccessible* a) const {
        if (!walked_focus || walked_focus_at != focus_moves) return false;
        const std::string k = key_of(a);
        return !k.empty() && k == key_of(walked_focus.get());
    }
    bool is_layout_part(AtspiAccessible* a) const {
        const auto* kept = known.find(key_of(a));
        return kept && kept->info &&
               (kept->info->role == ATSPI_ROLE_SCROLL_BAR || kept->info->role == ATSPI_ROLE_SPLIT_PANE);
    }

    int timeout_ms_ = 0;
};

// The lock of every libatspi call. A background thread taking it afresh
// lets an urgent read go first (see UrgentReads); one that holds it
// already goes on, since the urgent read waits for the lock it holds.
inline thread_local int atspi_lock_depth = 0;
class SCOPED_CAPABILITY Guard {
public:
    explicit Guard(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) {
        if (atspi_lock_depth == 0) {
            yield_to_urgent_reads();
            const auto from = std::chrono::steady_clock::now();
            mu_.lock();
            auto& w = this_thread_call_lock_waits();
            w.waited_ns += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
            ++w.calls;
        } else {
            mu_.lock();
        }
        ++atspi_lock_depth;
    }
    ~Guard() RELEASE() {
        --atspi_lock_depth;
        mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    RecursiveMutex& mu_;
};

// Between two elements of a long read (a walk of a whole window takes
// thousands of calls under one lock): a background thread that holds the
// lock once gives it up while an urgent read runs, and takes it again.
// Called only where the read holds nothing of the context's but references
// of its own. Not followed by the analysis: the lock is held on return as
// on entry.
inline void let_urgent_reads_in(AtspiContext& ctx) NO_THREAD_SAFETY_ANALYSIS {
    if (atspi_lock_depth != 1 || !background_must_yield()) return;
    ctx.mu.unlock();
    yield_to_urgent_reads();
    ctx.mu.lock();
}

// ---------------------------------------------------------------- reads the backend's files share

// The text of an editable rich-text field as a user reads it, with its map
// back to the objects that hold it; none for a field without child objects
// in its text.
struct RichView {
    std::string text;
    RichLayout layout;
    std::vector<Acc> objects;  // the object of each node of the layout
};
// The text of an editable rich-text field as a user reads it; none for a
// field without child objects in its text (`own` is the field's own text).
std::optional<RichView> rich_view(AtspiContext* ctx, AtspiAccessible* a, const std::string& own);
// The text of a piece of static text (a paragraph of a web page) with the
// text of the objects it holds (its links) in their places, as a user reads
// it; none when it holds no objects or they cannot be read.
std::optional<std::string> text_with_embedded(AtspiContext* ctx, AtspiAccessible* a, const std::string& own);
// A string libatspi handed over, as valid UTF-8; frees `s`.
std::string take_string(gchar* s);
// The element's whole text as last read while its program reported no
// change to it, else read now (and kept); `offers_text`: its facts list the
// text interface, so that no text is a failed read rather than an empty one.
std::string known_text(AtspiContext* ctx, AtspiAccessible* a, GError** e, bool offers_text = false);
// The text interface of an element that offers one.
std::shared_ptr<TextInterface> make_text_interface(std::shared_ptr<AtspiContext> ctx, Acc acc);

// A failed call as an error, its kind (gone, timed out, not supported) told
// by libatspi's message; frees `e`.
Error error_of(GError* e, std::string_view what);
// The element's states as a bit set (bit n: AtspiStateType n); none for an
// element that cannot be read.
std::uint64_t states_of(AtspiAccessible* a);
// The element's role, name, states and interfaces, read now.
Result<Info> read_info(AtspiAccessible* a);
// The same, as last read while its program reported no change to them
// (and kept).
Result<Info> known_info(AtspiContext& ctx, AtspiAccessible* a);
// The bus name of the element's program; "" when it has none.
std::string bus_of(AtspiAccessible* a);
// An identifier of the element that stays while it lives (its bus name and
// path, hashed).
std::vector<std::int32_t> runtime_id_of(AtspiAccessible* a);
// One property of the element; texts are taken from what `ctx` keeps when
// given.
Result<PropertyValue> read_property(AtspiAccessible* a, const Info& i, ElementProperty id, AtspiContext* ctx = nullptr);
// Whether the element offers a value: an editable field's text, a range
// control's number, a web document's address (a password field's, though
// never read).
bool has_value_interface(const Info& i);
// The Value interface's value: the text of an editable field, the number of
// a range control, the address of a web document.
Result<std::string> read_value(AtspiAccessible* a, const Info& i, AtspiContext* ctx = nullptr);
// One of the element's attributes; "" when it has none of that name.
std::string attribute(AtspiAccessible* a, const char* key);
// Whether the element's facts show the capability.
bool capability_of(const Info& i, Capability p);
// The element's children, read now.
Result<std::vector<Acc>> children_of(AtspiContext& ctx, AtspiAccessible* a);
// The applications of the session whose process is pid (every one for 0).
std::vector<Acc> applications(AtspiContext& ctx, ProcessId pid);
// The frame the session reports active; none when no frame is.
Acc active_frame(AtspiContext& ctx);
// The frame that shows the window: among its program's frames the one named
// as the window is titled, else the active one, else the only one (kept,
// and checked again before each use).
Result<Acc> frame_for(AtspiContext& ctx, const WindowLookup& windows, WindowHandle w);
// The focused element inside a frame; none when no element holds the focus.
Acc focused_in(AtspiContext& ctx, AtspiAccessible* frame);

// ---------------------------------------------------------------- what the walk and the burst reader share

// Roles of a document's text (a page, a mail body, a terminal) and of a
// piece of static text (a label, a heading, a paragraph...).
bool is_document_role(AtspiRole r);
bool is_static_text_role(AtspiRole r);
bool is_password(const Info& i);
// Offers the editable text interface and says it is editable.
bool is_editable(const Info& i);
// The element's whole text, read now; `offers_text` as for known_text.
std::string whole_text(AtspiAccessible* a, GError** e, bool offers_text);
// The connection that reaches the element's program: its own once libatspi
// opened one, else the accessibility bus.
DBusConnection* connection_of(AtspiAccessible* a);
// Children of another program than their parent's are plugged into it: kept
// as such, so that their elements are never kept.
void note_plugs(AtspiContext* ctx, AtspiAccessible* parent, const std::vector<Acc>& kids);
// A string argument of a message.
std::string read_string(DBusMessageIter* it);
// The interfaces named in a message's list of interface names, as `if_*` bits.
unsigned ifaces_of_names(DBusMessageIter* it);
// At most this many elements are read in one bulk request; a tree beyond it
// (an endless list) is cut there.
inline constexpr std::size_t max_bulk_elements = 20000;
// Reads what a walk of the tree below `root` would read of each element,
// many calls at a time, and keeps it for the walk that follows
// (atspi_bursts.cpp).
void read_tree_in_bursts(AtspiContext& ctx, AtspiAccessible* root);

// ---------------------------------------------------------------- what the walk and the names of a subtree share

// Every element a program keeps in its accessibility cache, with its role,
// name, states, interfaces and children, read in one call instead of
// several per element.
struct Item {
    Acc acc;
    Info info;
    std::vector<std::string> children;
    std::int32_t child_count = 0;  // as the program counts them
};
using Items = std::unordered_map<std::string, Item>;
// The element's object path; "" when it has none.
std::string path_of(AtspiAccessible* a);
// The cache of the program that shows `a`; "not_supported" when the
// program keeps none in the form read here.
Result<Items> program_items(AtspiContext& ctx, AtspiAccessible* a);
// Whether the element's children are kept (its tree was read before).
bool kept_below(AtspiContext& ctx, AtspiAccessible* a);
// Keeps the facts and children of every element of the program's cache
// that were read at `before` (ctx.drops()), as a walk of the tree would.
void keep_items(AtspiContext& ctx, const Items& items, std::uint64_t before);
// The name as the automation interface gives it: a piece of static text is
// named by its text.
std::string display_name(AtspiAccessible* a, const Info& i, AtspiContext* ctx = nullptr);
// The element's children as last read while its program reported no change
// to them, else read now (and kept); `content` names an object of a text's
// content (a paragraph of a rich-text field).
Result<std::vector<Acc>> known_children(AtspiContext& ctx, AtspiAccessible* a, bool content = false);
// The names below an element in document order, for a reader that wants
// only the text of a region: from the program's cache in one call where it
// keeps one, element by element elsewhere. Each element is read once (a
// program whose tree leads back into itself is not followed round), and the
// read stops at the limit.
// (atspi_names.cpp)
Result<Automation::SubtreeNames> names_below(AtspiContext& ctx, AtspiAccessible* root, std::size_t limit);

}  // namespace tarnwick::platform::linux_backend
