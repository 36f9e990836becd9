#include "daemon/a11y/a11y.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/unicode.h"

namespace tarnwick::a11y {

namespace pf = tarnwick::platform;

namespace {

constexpr std::array<std::string_view, 88> CHROME_LABELS = {
    "minimize", "maximize", "restore", "restore down", "close", "minimise", "maximise", "minimize window",
    "maximize window", "close window", "zoom", "fullscreen", "enter full screen", "exit full screen", "back",
    "forward", "reload", "reload this page", "stop loading", "home", "search icon", "address and search bar",
    "tab search", "tab search - pinned", "extensions", "bookmarks", "bookmark this tab", "show bookmarks bar",
    "saved tab groups", "tab groups", "apps", "customize and control", "customize and control google chrome",
    "customize and control microsoft edge", "new tab", "new window", "new incognito window", "new private window",
    "downloads", "history", "site information", "show tab overview", "share", "separator", "divider", "image",
    "icon", "button", "checkbox", "menu", "menu bar", "menu item", "toolbar", "tool bar", "status bar",
    "statusbar", "title bar", "titlebar", "scroll bar", "scrollbar", "vertical scroll bar",
    "horizontal scroll bar", "scroll up", "scroll down", "scroll left", "scroll right", "page up", "page down",
    "thumb", "tab list", "tablist", "list item", "listitem", "tree item", "treeitem", "search box", "searchbox",
    "combo box", "combobox", "drop down", "dropdown", "spinner", "slider", "progress", "progress bar",
    "progressbar", "loading", "unknown"};

constexpr std::array<std::string_view, 12> SHORT_PREFIXES = {"show ", "hide ", "open ", "close ",
                                                              "minimize ", "maximize ", "pin ", "unpin ",
                                                              "mute ", "unmute ", "more options", "more actions"};
constexpr std::string_view ANY_LENGTH_PREFIX = "this button also has an action to";

// A toolkit's own name of a widget's class, which GTK 4 and libadwaita give
// unnamed widgets as their accessible name ("GtkMenuButton", "AdwGizmo",
// "AdwTabBox"): one word, a toolkit prefix, then a capital.
// A program's own classes are named the same way, with the program's prefix
// ("EditorPage", "EditorInfoBar", "EditorSourceView" of GNOME Text
// Editor): one word of capitalised parts, the last a kind of widget. The
// last part is what tells such a name from a word of the user's that is
// written so ("GitHub", "JavaScript", "PowerPoint").
bool is_program_widget_class_name(std::string_view t) {
    static constexpr std::array<std::string_view, 36> kWidgetKinds{
        "Page",    "Bar",     "View",      "Box",      "Button",  "Window",  "Dialog",   "Label",     "Row",
        "Stack",   "Grid",    "Popover",   "Revealer", "Overlay", "Frame",   "Widget",   "Entry",     "Pane",
        "Paned",   "Gizmo",   "Sidebar",   "Toolbar",  "Panel",   "Menu",    "Icon",     "Image",     "Area",
        "Switcher", "Child",  "Gutter",    "Container", "Layout", "Indicator", "Chooser", "Selector", "Tab"};
    if (t.size() < 4 || t.size() > 64 || t[0] < 'A' || t[0] > 'Z') return false;
    // Capitalised parts, each a capital and at least one small letter.
    std::size_t parts = 0, last = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= 'A' && c <= 'Z') {
            if (i > 0 && (t[i - 1] < 'a' || t[i - 1] > 'z')) return false;
            ++parts;
            last = i;
        } else if (c < 'a' || c > 'z') {
            return false;
        }
    }
    if (parts < 2 || t.back() < 'a' || t.back() > 'z') return false;
    const std::string_view tail = t.substr(last);
    return std::find(kWidgetKinds.begin(), kWidgetKinds.end(), tail) != kWidgetKinds.end();
}

bool is_widget_class_name(std::string_view t) {
    if (is_program_widget_class_name(t)) return true;
    for (std::string_view prefix : {"Gtk", "Adw", "Gdk", "Gsk"}) {
        if (!t.starts_with(prefix) || t.size() <= prefix.size() + 1) continue;
        const unsigned char first = static_cast<unsigned char>(t[prefix.size()]);
        if (first < 'A' || first > 'Z') continue;
        return std::all_of(t.begin(), t.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    }
    return false;
}

}  // namespace

bool is_chrome_label(std::string_view s) {
    std::string_view t = text::trim_ws(s);
    if (t.empty()) return true;
    if (is_widget_class_name(t)) return true;
    std::string l = text::to_lower_ascii(t);
    if (std::find(CHROME_LABELS.begin(), CHROME_LABELS.end(), l) != CHROME_LABELS.end()) return true;
    if (l.starts_with(ANY_LENGTH_PREFIX)) return true;
    if (l.size() > 40) return false;
    return std::any_of(SHORT_PREFIXES.begin(), SHORT_PREFIXES.end(), [&](std::string_view p) { return l.starts_with(p); });
}

using namespace std::chrono_literals;

Result<std::shared_ptr<pf::Automation>> create_automation(pf::AutomationFactory& factory) {
    pf::AutomationOptions o;
    o.connection_timeout = 2000ms;
    o.transaction_timeout = 3000ms;
    auto c = factory.create_automation(o);
    if (c && !*c) return fail("automation client is null", "unavailable");
    return c;
}

pf::Role role_of(pf::Element& e) {
    auto r = pf::as_int(e.current(pf::ElementProperty::role));
    return r ? static_cast<pf::Role>(*r) : pf::Role::other;
}

pf::Role cached_role_of(pf::Element& e) {
    auto r = pf::as_int(e.cached(pf::ElementProperty::role));
    return r ? static_cast<pf::Role>(*r) : pf::Role::other;
}

bool is_generic_role(pf::Role r) { return pf::is_container_role(r) || pf::is_window_role(r) || pf::is_document_role(r); }

namespace {
bool multi_line(pf::Element& e) { return pf::as_bool(e.current(pf::ElementProperty::is_multi_line)).value_or(false); }
}  // namespace

bool is_one_line_field(pf::Element& e) {
    const pf::Role r = role_of(e);
    // A "text" element is a field only when editable, and one line unless
    // it says it holds several; the other field roles are one line by kind.
    if (r == pf::Role::text) return element_is_editable(e) && !multi_line(e);
    return pf::is_text_field_role(r);
}

pf::Condition field_condition() {
    return pf::Condition::either(pf::role_condition(pf::is_text_field_role),
                                 pf::Condition::equals(pf::ElementProperty::role, static_cast<std::int32_t>(pf::Role::combo_box)));
}

bool element_is_editable(pf::Element& e) {
    if (auto vp = e.value_interface(); vp && *vp) {
        if (auto ro = (*vp)->is_read_only()) return !*ro;
    }
    if (auto te = e.has_capability(pf::Capability::editable_text); te && *te) return true;
    // A web page's editable region (contenteditable) gives neither
    // interface in Chromium, only the editable state. Chromium marks every
    // element inside the region editable too; the region is the one of them
    // that takes the focus.
    auto state = [&](pf::ElementProperty id) { return pf::as_bool(e.current(id)).value_or(false); };
    return state(pf::ElementProperty::is_editable) && state(pf::ElementProperty::is_keyboard_focusable) &&
           !state(pf::ElementProperty::is_read_only);
}

std::string element_name(pf::Element& e) {
    auto n = pf::as_string(e.current(pf::ElementProperty::name));
    return n ? *n : std::string();
}

std::string element_role(pf::Element& e) {
    const pf::Role r = role_of(e);
    if (r == pf::Role::combo_box) return "ComboBox";
    if (pf::is_static_text_role(r)) return "StaticText";
    if (r == pf::Role::text) {
        if (!element_is_editable(e)) return "StaticText";
        return multi_line(e) ? "TextArea" : "TextField";
    }
    if (pf::is_text_field_role(r)) return "TextField";
    if (is_generic_role(r) && element_is_editable(e)) return "TextArea";
    return std::string(pf::role_name(r));
}

platform::ElementPtr find_single_text_descendant(pf::TreeWalker& walker, pf::Element& e, int depth) {
    std::vector<pf::ElementPtr> found;
    int visited = 0;
    bool stop = false;
    auto is_candidate = [](pf::Element& x) {
        if (!element_is_editable(x)) return false;
        const pf::Role r = role_of(x);
        return pf::is_text_field_role(r) || r == pf::Role::combo_box || is_generic_role(r);
    };
    auto visit = [&](auto&& self, pf::Element& parent, int level) -> void {
        if (stop || level > depth) return;
        auto child = walker.first_child(parent);
        while (!stop) {
            if (!child) {
                stop = true;  // a walker failure ends the search here
                return;
            }
            if (!*child) return;
            if (++visited > 64) {
                stop = true;
                return;
            }
            pf::ElementPtr c = *child;
            if (is_candidate(*c)) {
                found.push_back(c);
                if (found.size() >= 2) {
                    stop = true;
                    return;
                }
            }
            self(self, *c, level + 1);
            child = walker.next_sibling(*c);
        }
    };
    visit(visit, e, 1);
    return found.size() == 1 ? found[0] : nullptr;
}

platform::ElementPtr focused_text_inside(pf::Automation& client, pf::Element& e) {
    // Qt marks the boxes around its text view focused along with the view
    // and reports the focus on the outermost. The view is reached by
    // following the one focused child down, a read of the children per
    // box: walking the boxes' whole subtree asks the program about every
    // element of its window, which a busy Qt program answers too slowly.
    if (!pf::is_container_role(role_of(e))) return nullptr;
    if (!pf::as_bool(e.current(pf::ElementProperty::has_keyboard_focus)).value_or(false)) return nullptr;
    const auto focused = pf::Condition::equals(pf::ElementProperty::has_keyboard_focus, pf::PropertyValue(true));
    pf::ElementPtr cur;
    pf::Element* at = &e;
    for (int level = 0; level < 12; ++level) {
        auto kids = client.find_all(*at, pf::TreeScope::children, focused);
        // No focused child, or more than one: the focus is not told, and
        // the caller's own search decides.
        if (!kids || kids->size() != 1 || !(*kids)[0]) return nullptr;
        cur = (*kids)[0];
        const pf::Role r = role_of(*cur);
        if (element_is_editable(*cur) && (pf::is_text_field_role(r) || r == pf::Role::combo_box || is_generic_role(r)))
            return cur;
        if (!pf::is_container_role(r)) return nullptr;
        at = cur.get();
    }
    return nullptr;
}

platform::ElementPtr find_text_ancestor(pf::Automation& client, pf::Element& e) {
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return nullptr;
    pf::Element* cur = &e;
    pf::ElementPtr hold;
    for (int i = 0; i < 6; ++i) {
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) break;
        hold = *p;
        const std::string n = element_role(*hold);
        if (n == "TextField" || n == "TextArea") return hold;
        cur = hold.get();
    }
    if (auto view = focused_text_inside(client, e)) return view;
    return find_single_text_descendant(**walker, e, 5);
}

std::string read_element_text(pf::Element& e, std::int32_t max_units) {
    if (auto vp = e.value_interface(); vp && *vp) {
        if (auto v = (*vp)->value(); v && !v->empty()) return *v;
    }
    std::string name = element_name(e);
    if (auto tp = e.text_interface(); tp && *tp) {
        if (auto doc = (*tp)->document_range(); doc && *doc) {
            if (auto t = (*doc)->text(max_units)) {
                if (!name.empty() && text::trim_ws(*t) == text::trim_ws(name)) return {};
                return *t;
            }
        }
    }
    return {};
}

namespace {
std::u16string without_cr(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s)
        if (c != u'\r') out.push_back(c);
    return out;
}
}  // namespace

namespace {
// The text before `first` (the first selection range) in the pattern's document.
std::optional<std::string> text_before(pf::TextInterface& tp, pf::TextRange& first, std::int32_t max_units) {
    auto doc = tp.document_range();
    if (!doc || !*doc) return std::nullopt;
    auto head = (*doc)->clone();
    if (!head || !*head) return std::nullopt;
    if (!(*head)->move_endpoint_by_range(pf::Endpoint::end, first, pf::Endpoint::start)) return std::nullopt;
    auto before = (*head)->text(max_units);
    if (!before) return std::nullopt;
    return std::move(*before);
}

// The caret's offset in `t` (UTF-16 units) from the text before it.
std::optional<std::size_t> caret_in(std::string_view before, std::string_view t, std::int32_t max_units);
}  // namespace

std::optional<std::string> text_before_selection(pf::Element& e, std::int32_t max_units) {
    auto tp = e.text_interface();
    if (!tp || !*tp) return std::nullopt;
    auto sel = (*tp)->selection();
    if (!sel || sel->empty() || !(*sel)[0]) return std::nullopt;
    return text_before(**tp, *(*sel)[0], max_units);
}

std::optional<std::size_t> caret_offset(pf::Element& e, std::string_view t, std::int32_t max_units) {
    auto before = text_before_selection(e, max_units);
    if (!before) return std::nullopt;
    return caret_in(*before, t, max_units);
}

namespace {
std::optional<std::size_t> caret_in(std::string_view before, std::string_view t, std::int32_t max_units) {
    std::u16string b16 = text::to_utf16(before);
    if (b16.size() >= static_cast<std::size_t>(max_units)) return std::nullopt;
    // Match the head against the start of T with carriage returns ignored,
    // and measure the match in T's own units.
    std::u16string t16 = text::to_utf16(t);
    std::u16string want = without_cr(b16);
    std::size_t i = 0, j = 0;
    while (j < want.size()) {
        while (i < t16.size() && t16[i] == u'\r') ++i;
        if (i >= t16.size() || t16[i] != want[j]) return std::nullopt;
        ++i;
        ++j;
    }
    return i;
}
}  // namespace

std::string selection_text(pf::Element& e) {
    auto tp = e.text_interface();
    if (!tp || !*tp) return {};
    auto sel = (*tp)->selection();
    if (!sel || sel->empty() || !(*sel)[0]) return {};
    auto t = (*sel)[0]->text(-1);
    return t ? *t : std::string();
}

std::optional<std::size_t> selection_length_at(std::string_view t, std::size_t offset, std::string_view s) {
    std::u16string t16 = text::to_utf16(t), s16 = text::to_utf16(s);
    if (offset > t16.size()) return std::nullopt;
    std::size_t i = offset, j = 0;
    while (j < s16.size()) {
        if (s16[j] == u'\r') {
            ++j;
            continue;
        }
        while (i < t16.size() && t16[i] == u'\r') ++i;
        if (i >= t16.size() || t16[i] != s16[j]) return std::nullopt;
        ++i;
        ++j;
    }
    return i - offset;
}

std::optional<std::pair<std::size_t, std::size_t>> focused_text_and_caret(pf::Element& e, std::string_view t,
                                                                          std::int32_t max_units) {
    // The selection is asked for once: the caret's place and the selected
    // text both come from it.
    auto tp = e.text_interface();
    if (!tp || !*tp) return std::nullopt;
    auto sel = (*tp)->selection();
    if (!sel || sel->empty() || !(*sel)[0]) return std::nullopt;
    auto before = text_before(**tp, *(*sel)[0], max_units);
    if (!before) return std::nullopt;
    auto c = caret_in(*before, t, max_units);
    if (!c) return std::nullopt;
    auto selected = (*sel)[0]->text(-1);
    const std::string s = selected ? *selected : std::string();
    std::size_t l = 0;
    if (!s.empty()) {
        auto len = selection_length_at(t, *c, s);
        if (!len) return std::nullopt;
        l = *len;
    }
    return std::make_pair(*c, l);
}

}  // namespace tarnwick::a11y
