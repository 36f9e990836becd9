// The accessibility tree of other applications, as AT-SPI shows it.
//
// An Automation client is created per thread (create_automation) with a
// connection and a transaction time-out that bound how long a call into an
// unresponsive application may block. Elements are handles into another
// process: any call on one may fail because the element is gone, access is
// denied, or the call timed out. Reads come in two forms: current (a live
// call) and cached (values fetched in bulk by a cache request, read without
// another call). Capabilities are what an element may offer beyond its properties (its
// AT-SPI interfaces: value, text with ranges, action and editable text);
// an element without the capability answers "not_supported".
//
// Offsets and lengths of text are UTF-16 code units; texts are UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/roles.h"
#include "platform/types.h"

namespace tarnwick::platform {

// What can be read of an element, in AT-SPI's terms (the numbers are this
// program's own).
enum class ElementProperty : std::int32_t {
    runtime_id,          // the element's identity (its bus name and path, as numbers)
    bounding_rectangle,  // the Component interface's extents on the screen
    process_id,
    role,                // the element's AT-SPI role (a Role)
    localized_role,      // the role as the desktop names it in the user's language
    name,
    description,
    accessible_id,       // the id the program gave the element (its web page's id attribute)
    toolkit,             // the toolkit that draws the element ("GTK", "Chromium", ...)
    x11_window,          // the X11 window a window's element stands for; 0 for any other
    aria_role,           // a web page's own role for the element ("xml-roles")
    // states
    has_keyboard_focus,  // focused
    is_keyboard_focusable,
    is_enabled,
    is_password,
    is_offscreen,        // not showing
    is_multi_line,       // a text of several lines
    is_editable,         // the editable state: the user may change the element's text
    is_read_only,        // the read-only state: a control whose value the user may not change
    expand_collapse_state,
    selection_item_is_selected,
    // the Value interface, or the text of an editable field
    value,
    value_is_read_only,
    // the name of the Action interface's first action, the element's
    // default one ("click", "press", "activate", "jump"); "" without it
    default_action,
    // the most characters a web page's field takes (its maxlength), as an
    // integer; empty where it sets none
    max_length,
};

// The element's interfaces and capabilities: AT-SPI's Action, Value, Text
// and EditableText, with the expandable and selectable states.
enum class Capability : std::int32_t {
    action,           // the Action interface: its default action
    value,            // a value to read and set (Value, or an editable field's text)
    expand_collapse,  // the expandable state
    selection_item,   // the selectable state
    text,             // the Text interface
    editable_text,    // the EditableText interface: edits of the text in place
};

// Expand/collapse states.
enum class ExpandState : std::int32_t { collapsed = 0, expanded = 1, partially_expanded = 2, leaf_node = 3 };

// A property value: absent (the element reports no value), a flag, a
// number, a text, a rectangle, or a list of numbers (the runtime id).
using PropertyValue =
    std::variant<std::monostate, bool, std::int32_t, std::string, Rect, std::vector<std::int32_t>>;

enum class TreeScope : std::int32_t { element = 1, children = 2, descendants = 4, subtree = 7 };

// A search condition over current property values.
struct Condition {
    enum class Kind { always, never, property, and_, or_, not_ } kind = Kind::always;
    ElementProperty property = ElementProperty::name;
    PropertyValue value;
    std::vector<Condition> operands;

    static Condition true_condition() { return {}; }
    static Condition false_condition() { return {Kind::never, ElementProperty::name, {}, {}}; }
    static Condition equals(ElementProperty p, PropertyValue v) { return {Kind::property, p, std::move(v), {}}; }
    static Condition both(Condition a, Condition b) { return {Kind::and_, ElementProperty::name, {}, {std::move(a), std::move(b)}}; }
    static Condition either(Condition a, Condition b) { return {Kind::or_, ElementProperty::name, {}, {std::move(a), std::move(b)}}; }
    static Condition negate(Condition a) { return {Kind::not_, ElementProperty::name, {}, {std::move(a)}}; }
};

// Elements whose role is in the class (`is_document_role`, ...): one
// condition per role of it.
Condition role_condition(bool (*in_class)(Role));

// What a bulk request fetches: properties and capabilities of every element in
// scope that passes the filter. Elements that fail the filter are left out of
// the cached tree; their cached descendants attach to the nearest kept one.
struct CacheRequest {
    std::vector<ElementProperty> properties;
    std::vector<Capability> capabilities;
    TreeScope scope = TreeScope::element;
    Condition filter = Condition::true_condition();
};

enum class Endpoint { start, end };
enum class TextUnit { character, format, word, line, paragraph, page, document };

class TextRange;
using TextRangePtr = std::shared_ptr<TextRange>;

// A stretch of an element's document text. Positions move in the provider's
// "character" units, which need not match UTF-16 units (a provider may count
// a line end of two characters as one, a surrogate pair as one).
class TextRange {
public:
    virtual ~TextRange() = default;
    virtual Result<TextRangePtr> clone() = 0;
    // Moves one endpoint of this range onto an endpoint of another range of
    // the same document; the other endpoint follows when they would cross.
    virtual Result<void> move_endpoint_by_range(Endpoint mine, TextRange& other, Endpoint theirs) = 0;
    // Moves one endpoint by count units (negative: backwards); returns how
    // many units it actually moved (fewer at the document's edges).
    virtual Result<std::int32_t> move_endpoint_by_unit(Endpoint which, TextUnit unit, std::int32_t count) = 0;
    // The range's text, at most max_units UTF-16 units (negative: no limit).
    virtual Result<std::string> text(std::int32_t max_units) = 0;
    // Makes this range the element's selection.
    virtual Result<void> select() = 0;
    // First occurrence of the needle inside this range; nullptr when none.
    virtual Result<TextRangePtr> find_text(const std::string& needle, bool backward, bool ignore_case) = 0;
    // Rectangles of the range's lines; empty for an invisible range.
    virtual Result<std::vector<Rect>> bounding_rectangles() = 0;
    // Puts `text` in place of the range's text as an edit of the element's
    // own (no key, no clipboard); the range then covers the new text.
    // "not_supported" where the element takes no such edit.
    virtual Result<void> replace_text(const std::string& text) {
        (void)text;
        return fail("the element takes no edits of its text", "not_supported");
    }
};

class ValueInterface {
public:
    virtual ~ValueInterface() = default;
    virtual Result<std::string> value() = 0;
    virtual Result<bool> is_read_only() = 0;
    virtual Result<void> set_value(const std::string& text) = 0;
};

class TextInterface {
public:
    virtual ~TextInterface() = default;
    virtual Result<TextRangePtr> document_range() = 0;
    // The selection ranges; a lone caret is one empty range.
    virtual Result<std::vector<TextRangePtr>> selection() = 0;
    virtual Result<std::vector<TextRangePtr>> visible_ranges() = 0;
};

// The Action interface. Its first action is the element's default one
// (pressing a button, following a link, opening a toggle).
class ActionInterface {
public:
    virtual ~ActionInterface() = default;
    // The default action's name, as the program gives it ("click", "press").
    virtual Result<std::string> default_action() = 0;
    virtual Result<void> do_default_action() = 0;
};

class Element;
using ElementPtr = std::shared_ptr<Element>;

class Element {
public:
    virtual ~Element() = default;

    // Live read of a property.
    virtual Result<PropertyValue> current(ElementProperty id) = 0;
    // Read of a property fetched by the cache request that produced this
    // element; "not_cached" when the request did not ask for it.
    virtual Result<PropertyValue> cached(ElementProperty id) = 0;
    // Children fetched by the cache request, in tree order.
    virtual Result<std::vector<ElementPtr>> cached_children() = 0;
    // Whether the cache request fetched the capability and the element has it.
    virtual Result<bool> cached_has_capability(Capability id) = 0;

    // Whether the element offers the capability now (live).
    virtual Result<bool> has_capability(Capability id) = 0;
    virtual Result<std::shared_ptr<ValueInterface>> value_interface() = 0;
    virtual Result<std::shared_ptr<TextInterface>> text_interface() = 0;
    virtual Result<std::shared_ptr<ActionInterface>> action_interface() = 0;

    // Moves keyboard focus to the element (and its window to the front).
    virtual Result<void> set_focus() = 0;
};

enum class TreeView { raw, control };

// Steps through the tree in one view; nullptr answers mean "no such element".
class TreeWalker {
public:
    virtual ~TreeWalker() = default;
    virtual Result<ElementPtr> parent(Element& e) = 0;
    virtual Result<ElementPtr> first_child(Element& e) = 0;
    virtual Result<ElementPtr> next_sibling(Element& e) = 0;
    virtual Result<ElementPtr> previous_sibling(Element& e) = 0;
    // The parent, fetched with the given request (properties of the parent only).
    virtual Result<ElementPtr> parent_build_cache(Element& e, const CacheRequest& request) = 0;
};

struct AutomationOptions {
    // Unset means the system's default, which is long.
    std::optional<std::chrono::milliseconds> connection_timeout;
    std::optional<std::chrono::milliseconds> transaction_timeout;
};

class Automation {
public:
    virtual ~Automation() = default;

    // The element with keyboard focus anywhere on the desktop.
    virtual Result<ElementPtr> focused_element() = 0;
    virtual Result<ElementPtr> element_from_window(WindowHandle w) = 0;
    virtual Result<ElementPtr> element_from_point(std::int32_t x, std::int32_t y) = 0;

    // Elements in scope of root that match, in document order.
    virtual Result<std::vector<ElementPtr>> find_all(Element& root, TreeScope scope, const Condition& condition) = 0;
    // The same with the request's properties and capabilities cached on each
    // found element (the request's own scope and filter are not used).
    virtual Result<std::vector<ElementPtr>> find_all_build_cache(Element& root, TreeScope scope,
                                                                 const Condition& condition,
                                                                 const CacheRequest& request) = 0;
    // First match or nullptr.
    virtual Result<ElementPtr> find_first(Element& root, TreeScope scope, const Condition& condition) = 0;
    virtual Result<ElementPtr> find_first_build_cache(Element& root, TreeScope scope, const Condition& condition,
                                                      const CacheRequest& request) = 0;

    // One bulk request for the element (and, by the request's scope, its
    // subtree): the returned element answers cached reads and cached
    // children. Fails as a whole when any element in scope fails to answer
    // within the transaction time-out.
    virtual Result<ElementPtr> build_updated_cache(Element& e, const CacheRequest& request) = 0;

    // Whether two handles denote the same element.
    virtual Result<bool> compare_elements(Element& a, Element& b) = 0;

    virtual Result<std::unique_ptr<TreeWalker>> tree_walker(TreeView view) = 0;

    // The names of root and of every element below it, in document order
    // (an element without a name gives an empty text), read at most up to
    // `limit` elements: `complete` is false when the subtree holds more.
    // Backends that can read a subtree in bulk do so; the default reads it
    // through find_all_build_cache.
    struct SubtreeNames {
        std::vector<std::string> names;
        bool complete = true;
    };
    virtual Result<SubtreeNames> subtree_names(Element& root, std::size_t limit);

    // Whether the element stands above every window (a whole program, or
    // the desktop): a climb that means to stay in one window stops below it.
    virtual bool above_windows(Element&) { return false; }

    // A number that changes whenever the program showing the window told
    // the backend that something in its elements changed (text, names,
    // children, states, focus, caret). A reader may keep what it read while
    // the number stays the same. Empty when the backend cannot tell: then
    // every read must be made afresh.
    virtual std::optional<std::uint64_t> change_stamp(WindowHandle) { return std::nullopt; }
    // The same, left as it is by the changes of the user typing into the
    // field that has the focus (a few characters at a time, with the caret,
    // the selection and the field's view moving along): a reader that reads
    // that field anew may keep the rest of what it read while this stays.
    virtual std::optional<std::uint64_t> change_stamp_beyond_typing(WindowHandle) { return std::nullopt; }
};

// Creates a client for the calling thread.
class AutomationFactory {
public:
    virtual ~AutomationFactory() = default;
    virtual Result<std::shared_ptr<Automation>> create_automation(const AutomationOptions& options) = 0;
};

// One accessibility connection serves the reads a user waits on (a
// rewrite's) and the background walks of whole windows. While an urgent
// read runs, a thread marked as background waits before each call it
// starts afresh (never inside one it holds), so that the urgent read is
// not queued behind the thousands of calls a walk of a big window makes.
// A background thread waits at most `urgent_yield_limit` for one read.
inline constexpr std::chrono::milliseconds urgent_yield_limit{5000};
class UrgentReads {
public:
    UrgentReads();
    ~UrgentReads();
    UrgentReads(const UrgentReads&) = delete;
    UrgentReads& operator=(const UrgentReads&) = delete;
};
// Marks the calling thread's calls as background ones while it lives.
class BackgroundReads {
public:
    BackgroundReads();
    ~BackgroundReads();
    BackgroundReads(const BackgroundReads&) = delete;
    BackgroundReads& operator=(const BackgroundReads&) = delete;
};
// How long the calling thread waited for a backend's call lock, and for
// how many calls it took it afresh, since the thread started.
struct CallLockWaits {
    std::uint64_t waited_ns = 0;
    std::uint64_t calls = 0;
};
CallLockWaits& this_thread_call_lock_waits();
// Whether the calling thread is to wait now before starting a call.
bool background_must_yield();
// Waits while that holds, at most `urgent_yield_limit`; for a backend's
// call lock, before it is taken afresh.
void yield_to_urgent_reads();

// Typed reads: a value of another type than asked is reported as
// "not_supported"; an absent value as well.
Result<std::string> as_string(Result<PropertyValue> v);
Result<std::int32_t> as_int(Result<PropertyValue> v);
Result<bool> as_bool(Result<PropertyValue> v);
Result<Rect> as_rect(Result<PropertyValue> v);
Result<std::vector<std::int32_t>> as_int_list(Result<PropertyValue> v);

}  // namespace tarnwick::platform
