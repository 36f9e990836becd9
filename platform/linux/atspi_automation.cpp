#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex_variants.h"
#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/element_memo.h"
#include "platform/linux/extents_scale.h"
#include "platform/linux/frame_memo.h"
#include "platform/linux/proc.h"
#include "platform/linux/rich_text.h"
#include "platform/linux/text_offsets.h"
#include "platform/linux/typing_notices.h"

namespace tarnwick::platform::linux_backend {

// ---------------------------------------------------------------- facts of one element

Error error_of(GError* e, std::string_view what) {
    std::string m = e && e->message ? e->message : "no answer";
    std::string code(errc::element_gone);
    if (m.find("NoReply") != std::string::npos || m.find("imeout") != std::string::npos ||
        m.find("timed out") != std::string::npos || m.find("did not receive a reply") != std::string::npos ||
        m.find("Did not receive a reply") != std::string::npos || m.find("did not answer") != std::string::npos)
        code = errc::timeout;
    else if (m.find("UnknownMethod") != std::string::npos || m.find("not supported") != std::string::npos)
        code = errc::not_supported;
    if (e) g_error_free(e);
    return Error(std::string(what) + ": " + m, code);
}

std::string take_string(gchar* s) {
    if (!s) return {};
    std::string out = text::from_utf8_lossy(s);
    g_free(s);
    return out;
}

// ---------------------------------------------------------------- facts of one element

std::uint64_t states_of(AtspiAccessible* a) {
    std::uint64_t out = 0;
    AtspiStateSet* ss = atspi_accessible_get_state_set(a);
    if (!ss) return out;
    GArray* arr = atspi_state_set_get_states(ss);
    if (arr) {
        for (guint i = 0; i < arr->len; ++i) {
            auto s = g_array_index(arr, AtspiStateType, i);
            if (s < 64) out |= (std::uint64_t{1} << s);
        }
        g_array_free(arr, TRUE);
    }
    g_object_unref(ss);
    return out;
}

namespace {

unsigned ifaces_of(AtspiAccessible* a) {
    unsigned out = 0;
    GArray* arr = atspi_accessible_get_interfaces(a);
    if (!arr) return out;
    for (guint i = 0; i < arr->len; ++i) {
        gchar* n = g_array_index(arr, gchar*, i);
        std::string_view s = n ? n : "";
        if (s == "Text") out |= if_text;
        else if (s == "EditableText") out |= if_editable;
        else if (s == "Value") out |= if_value;
        else if (s == "Action") out |= if_action;
        else if (s == "Component") out |= if_component;
        else if (s == "Document") out |= if_document;
        else if (s == "Collection") out |= if_collection;
        g_free(n);
    }
    g_array_free(arr, TRUE);
    return out;
}

}  // namespace

bool is_document_role(AtspiRole r) {
    return r == ATSPI_ROLE_DOCUMENT_WEB || r == ATSPI_ROLE_DOCUMENT_FRAME || r == ATSPI_ROLE_DOCUMENT_TEXT ||
           r == ATSPI_ROLE_DOCUMENT_EMAIL || r == ATSPI_ROLE_DOCUMENT_SPREADSHEET ||
           r == ATSPI_ROLE_DOCUMENT_PRESENTATION || r == ATSPI_ROLE_TERMINAL;
}

bool is_static_text_role(AtspiRole r) {
    switch (r) {
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_HEADING:
        case ATSPI_ROLE_CAPTION:
        case ATSPI_ROLE_ACCELERATOR_LABEL:
        case ATSPI_ROLE_DESCRIPTION_TERM:
        case ATSPI_ROLE_DESCRIPTION_VALUE:
        case ATSPI_ROLE_TABLE_CELL:
        case ATSPI_ROLE_LIST_ITEM:
        case ATSPI_ROLE_BLOCK_QUOTE:
        case ATSPI_ROLE_TEXT:
            return true;
        default: return false;
    }
}

Result<Info> read_info(AtspiAccessible* a) {
    Info i;
    GError* e = nullptr;
    i.role = atspi_accessible_get_role(a, &e);
    if (e) return fail(error_of(e, "reading the role"));
    i.states = states_of(a);
    if ((i.states >> ATSPI_STATE_DEFUNCT) & 1u) return fail("the element is gone", std::string(errc::element_gone));
    i.ifaces = ifaces_of(a);
    i.name = take_string(atspi_accessible_get_name(a, &e));
    if (e) return fail(error_of(e, "reading the name"));
    return i;
}

// The element's facts as last read while its program reported no change
// to them, else read now (and kept). A transient element (a row made for
// one look) or one that is gone is never kept.
Result<Info> known_info(AtspiContext& ctx, AtspiAccessible* a) {
    const std::string key = ctx.listener ? AtspiContext::key_of(a) : std::string();
    if (key.empty()) return read_info(a);
    if (const auto* kept = ctx.known.find(key); kept && kept->info) return *kept->info;
    // The reading may let notices in (libatspi handles them while it
    // waits for an answer).
    const std::uint64_t before = ctx.drops();
    auto i = read_info(a);
    if (i && !i->has(ATSPI_STATE_TRANSIENT)) ctx.keep(key, before, [&](AtspiContext::Known& k) { k.info = *i; });
    return i;
}

bool is_password(const Info& i) { return i.role == ATSPI_ROLE_PASSWORD_TEXT; }
bool is_editable(const Info& i) { return (i.ifaces & if_editable) && i.has(ATSPI_STATE_EDITABLE); }

// The role of an AT-SPI role number, in this program's words.
Role role_of(AtspiRole r) {
    switch (r) {
        case ATSPI_ROLE_FRAME: return Role::frame;
        case ATSPI_ROLE_WINDOW: return Role::window;
        case ATSPI_ROLE_DIALOG: return Role::dialog;
        case ATSPI_ROLE_ALERT: return Role::alert;
        case ATSPI_ROLE_FILE_CHOOSER: return Role::file_chooser;
        case ATSPI_ROLE_COLOR_CHOOSER: return Role::color_chooser;
        case ATSPI_ROLE_FONT_CHOOSER: return Role::font_chooser;
        case ATSPI_ROLE_DOCUMENT_WEB: return Role::document_web;
        case ATSPI_ROLE_DOCUMENT_FRAME: return Role::document_frame;
        case ATSPI_ROLE_DOCUMENT_TEXT: return Role::document_text;
        case ATSPI_ROLE_DOCUMENT_EMAIL: return Role::document_email;
        case ATSPI_ROLE_DOCUMENT_SPREADSHEET: return Role::document_spreadsheet;
        case ATSPI_ROLE_DOCUMENT_PRESENTATION: return Role::document_presentation;
        case ATSPI_ROLE_TERMINAL: return Role::terminal;
        case ATSPI_ROLE_ENTRY: return Role::entry;
        case ATSPI_ROLE_PASSWORD_TEXT: return Role::password_text;
        case ATSPI_ROLE_TEXT: return Role::text;
        case ATSPI_ROLE_AUTOCOMPLETE: return Role::autocomplete;
        case ATSPI_ROLE_EDITBAR: return Role::editbar;
        case ATSPI_ROLE_LABEL: return Role::label;
        case ATSPI_ROLE_STATIC: return Role::static_text;
        case ATSPI_ROLE_PARAGRAPH: return Role::paragraph;
        case ATSPI_ROLE_HEADING: return Role::heading;
        case ATSPI_ROLE_CAPTION: return Role::caption;
        case ATSPI_ROLE_ACCELERATOR_LABEL: return Role::accelerator_label;
        case ATSPI_ROLE_DESCRIPTION_TERM: return Role::description_term;
        case ATSPI_ROLE_DESCRIPTION_VALUE: return Role::description_value;
        case ATSPI_ROLE_PANEL: return Role::panel;
        case ATSPI_ROLE_FILLER: return Role::filler;
        case ATSPI_ROLE_SCROLL_PANE: return Role::scroll_pane;
        case ATSPI_ROLE_VIEWPORT: return Role::viewport;
        case ATSPI_ROLE_SPLIT_PANE: return Role::split_pane;
        case ATSPI_ROLE_ROOT_PANE: return Role::root_pane;
        case ATSPI_ROLE_LAYERED_PANE: return Role::layered_pane;
        case ATSPI_ROLE_GLASS_PANE: return Role::glass_pane;
        case ATSPI_ROLE_INTERNAL_FRAME: return Role::internal_frame;
        case ATSPI_ROLE_OPTION_PANE: return Role::option_pane;
        case ATSPI_ROLE_APPLICATION: return Role::application;
        case ATSPI_ROLE_DESKTOP_FRAME: return Role::desktop_frame;
        case ATSPI_ROLE_SECTION: return Role::section;
        case ATSPI_ROLE_GROUPING: return Role::grouping;
        case ATSPI_ROLE_FORM: return Role::form;
        case ATSPI_ROLE_BLOCK_QUOTE: return Role::block_quote;
        case ATSPI_ROLE_ARTICLE: return Role::article;
        case ATSPI_ROLE_LANDMARK: return Role::landmark;
        case ATSPI_ROLE_HTML_CONTAINER: return Role::html_container;
        case ATSPI_ROLE_HEADER: return Role::header;
        case ATSPI_ROLE_FOOTER: return Role::footer;
        case ATSPI_ROLE_PUSH_BUTTON: return Role::push_button;
        case ATSPI_ROLE_TOGGLE_BUTTON: return Role::toggle_button;
        case ATSPI_ROLE_PUSH_BUTTON_MENU: return Role::push_button_menu;
        case ATSPI_ROLE_CHECK_BOX: return Role::check_box;
        case ATSPI_ROLE_RADIO_BUTTON: return Role::radio_button;
        case ATSPI_ROLE_COMBO_BOX: return Role::combo_box;
        case ATSPI_ROLE_SPIN_BUTTON: return Role::spin_button;
        case ATSPI_ROLE_SLIDER: return Role::slider;
        case ATSPI_ROLE_LINK: return Role::link;
        case ATSPI_ROLE_IMAGE: return Role::image;
        case ATSPI_ROLE_ICON: return Role::icon;
        case ATSPI_ROLE_IMAGE_MAP: return Role::image_map;
        case ATSPI_ROLE_LIST: return Role::list;
        case ATSPI_ROLE_LIST_BOX: return Role::list_box;
        case ATSPI_ROLE_LIST_ITEM: return Role::list_item;
        case ATSPI_ROLE_DESCRIPTION_LIST: return Role::description_list;
        case ATSPI_ROLE_MENU: return Role::menu;
        case ATSPI_ROLE_POPUP_MENU: return Role::popup_menu;
        case ATSPI_ROLE_MENU_ITEM: return Role::menu_item;
        case ATSPI_ROLE_CHECK_MENU_ITEM: return Role::check_menu_item;
        case ATSPI_ROLE_RADIO_MENU_ITEM: return Role::radio_menu_item;
        case ATSPI_ROLE_TEAROFF_MENU_ITEM: return Role::tearoff_menu_item;
        case ATSPI_ROLE_MENU_BAR: return Role::menu_bar;
        case ATSPI_ROLE_TOOL_BAR: return Role::tool_bar;
        case ATSPI_ROLE_TOOL_TIP: return Role::tool_tip;
        case ATSPI_ROLE_STATUS_BAR: return Role::status_bar;
        case ATSPI_ROLE_SCROLL_BAR: return Role::scroll_bar;
        case ATSPI_ROLE_TITLE_BAR: return Role::title_bar;
        case ATSPI_ROLE_PROGRESS_BAR: return Role::progress_bar;
        case ATSPI_ROLE_LEVEL_BAR: return Role::level_bar;
        case ATSPI_ROLE_PAGE_TAB: return Role::page_tab;
        case ATSPI_ROLE_PAGE_TAB_LIST: return Role::page_tab_list;
        case ATSPI_ROLE_TREE: return Role::tree;
        case ATSPI_ROLE_TREE_TABLE: return Role::tree_table;
        case ATSPI_ROLE_TREE_ITEM: return Role::tree_item;
        case ATSPI_ROLE_TABLE: return Role::table;
        case ATSPI_ROLE_TABLE_ROW: return Role::table_row;
        case ATSPI_ROLE_TABLE_CELL: return Role::table_cell;
        case ATSPI_ROLE_COLUMN_HEADER: return Role::column_header;
        case ATSPI_ROLE_ROW_HEADER: return Role::row_header;
        case ATSPI_ROLE_SEPARATOR: return Role::separator;
        case ATSPI_ROLE_CALENDAR: return Role::calendar;
        case ATSPI_ROLE_INFO_BAR: return Role::info_bar;
        case ATSPI_ROLE_NOTIFICATION: return Role::notification;
        case ATSPI_ROLE_UNKNOWN: return Role::unknown;
        // Headers of tables' columns and rows by their older names.
        case ATSPI_ROLE_TABLE_COLUMN_HEADER: return Role::column_header;
        case ATSPI_ROLE_TABLE_ROW_HEADER: return Role::row_header;
        default: return Role::other;
    }
}

namespace {

bool has_value_interface(const Info& i) {
    if (is_password(i)) return true;  // present, but its value is never read
    if (i.ifaces & if_editable) return true;
    if (i.role == ATSPI_ROLE_ENTRY || i.role == ATSPI_ROLE_COMBO_BOX || i.role == ATSPI_ROLE_SPIN_BUTTON)
        return (i.ifaces & (if_text | if_value)) != 0;
    if (i.ifaces & if_value) return true;
    return is_document_role(i.role) && (i.ifaces & if_document);
}

}  // namespace

// `offers_text`: the element's facts list the text interface. libatspi
// gives no text interface both for an element without one and when its
// program did not answer which interfaces the element has (a busy program):
// for an element known to have text that is a failed read, never an empty
// text, or a busy field would read (and be kept) as empty.
std::string whole_text(AtspiAccessible* a, GError** e, bool offers_text) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (!t) {
        if (offers_text)
            g_set_error_literal(e, g_quark_from_static_string("tarnwick-atspi"), 0,
                                "the program did not answer for the element's text");
        return {};
    }
    std::string s = take_string(atspi_text_get_text(t, 0, -1, e));
    g_object_unref(t);
    return s;
}

// The element's whole text as last read while its program reported no
// change to it, else read now (and kept).
std::string known_text(AtspiContext* ctx, AtspiAccessible* a, GError** e, bool offers_text) {
    const std::string key = ctx && ctx->listener ? AtspiContext::key_of(a) : std::string();
    if (key.empty()) return whole_text(a, e, offers_text);
    if (const auto* kept = ctx->known.find(key); kept && kept->text) return *kept->text;
    const std::uint64_t before = ctx->drops();
    std::string s = whole_text(a, e, offers_text);
    if (!*e) ctx->keep(key, before, [&](AtspiContext::Known& k) { k.text = s; });
    return s;
}

namespace {

// The Value interface's value: the text of an editable field, the number of
// a range control, the address of a web document.
Result<std::string> read_value(AtspiAccessible* a, const Info& i, AtspiContext* ctx = nullptr) {
    if (is_password(i)) return fail("a password field's text is not readable", std::string(errc::password));
    GError* e = nullptr;
    // A web page that is not being edited offers the editing interface too
    // (Firefox); its value is still its address.
    const bool page = is_document_role(i.role) && (i.ifaces & if_document) && !i.has(ATSPI_STATE_EDITABLE);
    if (!page && (i.ifaces & if_text) && (i.ifaces & if_editable || i.role == ATSPI_ROLE_ENTRY || i.role == ATSPI_ROLE_COMBO_BOX ||
                                 i.role == ATSPI_ROLE_SPIN_BUTTON)) {
        std::string s = known_text(ctx, a, &e, true);
        if (e) return fail(error_of(e, "reading the text"));
        if (auto rich = rich_view(ctx, a, s)) return std::move(rich->text);
        return s;
    }
    if (i.ifaces & if_value) {
        AtspiValue* v = atspi_accessible_get_value_iface(a);
        double d = v ? atspi_value_get_current_value(v, &e) : 0;
        if (v) g_object_unref(v);
        if (e) return fail(error_of(e, "reading the value"));
        if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
        return std::to_string(d);
    }
    if (is_document_role(i.role) && (i.ifaces & if_document)) {
        AtspiDocument* d = atspi_accessible_get_document_iface(a);
        std::string url;
        for (const char* key : {"DocURL", "URI", "URL"}) {
            if (!d || !url.empty()) break;
            GError* de = nullptr;
            url = take_string(atspi_document_get_document_attribute_value(d, const_cast<gchar*>(key), &de));
            if (de) g_error_free(de);
        }
        if (d) g_object_unref(d);
        return url;
    }
    if (i.ifaces & if_text) {
        std::string s = known_text(ctx, a, &e, true);
        if (e) return fail(error_of(e, "reading the text"));
        return s;
    }
    return fail("the element has no value", std::string(errc::not_supported));
}

}  // namespace

// The name as the automation interface gives it: a piece of static text is
// named by its text.
std::string display_name(AtspiAccessible* a, const Info& i, AtspiContext* ctx) {
    if (!i.name.empty() || !(i.ifaces & if_text) || is_editable(i) || is_password(i) || !is_static_text_role(i.role))
        return i.name;
    GError* e = nullptr;
    std::string s = known_text(ctx, a, &e, true);
    if (e) {
        g_error_free(e);
        return i.name;
    }
    // Embedded children stand in the text as U+FFFC; they are read themselves.
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = text::next_code_point(s, pos);
        if (c != 0xFFFC) text::append_utf8(out, c);
    }
    return std::string(text::truncate_chars(out, 16000));
}

namespace {

std::string attribute(AtspiAccessible* a, const char* key) {
    GError* e = nullptr;
    GHashTable* h = atspi_accessible_get_attributes(a, &e);
    if (e) g_error_free(e);
    if (!h) return {};
    std::string out;
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(h, key))) out = v;
    g_hash_table_unref(h);
    return out;
}

constexpr std::string_view kObjectChar = "\xEF\xBF\xBC";  // U+FFFC, where a child object stands

// Whether an object of a rich-text field starts a block (a paragraph)
// rather than standing in its line (links, inline spans): by the layout's
// word, else by its role; kept like the object's text.
bool known_block(AtspiContext* ctx, AtspiAccessible* a) {
    const std::string key = ctx && ctx->listener ? AtspiContext::key_of(a) : std::string();
    if (!key.empty())
        if (const auto* kept = ctx->known.find(key); kept && kept->block) return *kept->block;
    const std::uint64_t before = ctx ? ctx->drops() : 0;
    const std::string display = attribute(a, "display");
    bool block = false;
    if (!display.empty()) {
        block = !display.starts_with("inline");
    } else {
        const auto* kept = key.empty() ? nullptr : ctx->known.find(key);
        AtspiRole role = ATSPI_ROLE_INVALID;
        if (kept && kept->info) {
            role = kept->info->role;
        } else {
            GError* e = nullptr;
            role = atspi_accessible_get_role(a, &e);
            if (e) g_clear_error(&e);
        }
        block = !(role == ATSPI_ROLE_LINK || role == ATSPI_ROLE_IMAGE || role == ATSPI_ROLE_STATIC ||
                  role == ATSPI_ROLE_TEXT);
    }
    if (!key.empty()) ctx->keep(key, before, [&](AtspiContext::Known& k) { k.block = block; });
    return block;
}

// The objects standing at the U+FFFC characters of `text`, by offset: a
// browser's rich text has a child object for each of them, in their order,
// so the children are read in one call; where the counts differ, the
// object of each character is asked through the hypertext interface. False
// when the object cannot be read.
bool embedded_objects(AtspiContext* ctx, AtspiAccessible* a, const std::u32string& text,
                      std::vector<std::pair<std::int32_t, Acc>>& out) {
    std::vector<std::int32_t> at;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == U'\uFFFC') at.push_back(static_cast<std::int32_t>(i));
    if (ctx) {
        auto kids = known_children(*ctx, a, true);
        if (!kids) return false;
        if (kids->size() == at.size()) {
            for (std::size_t k = 0; k < at.size(); ++k) out.emplace_back(at[k], (*kids)[k]);
            return true;
        }
    }
    AtspiHypertext* ht = atspi_accessible_get_hypertext_iface(a);
    if (!ht) return true;
    GError* e = nullptr;
    const gint links = atspi_hypertext_get_n_links(ht, &e);
    for (gint k = 0; !e && k < links; ++k) {
        AtspiHyperlink* link = atspi_hypertext_get_link(ht, k, &e);
        if (!link) continue;
        const gint start = e ? -1 : atspi_hyperlink_get_start_index(link, &e);
        AtspiAccessible* child = e ? nullptr : atspi_hyperlink_get_object(link, 0, &e);
        g_object_unref(link);
        if (e || !child) {
            if (child) g_object_unref(child);
            break;
        }
        out.emplace_back(start, Acc(child));
    }
    g_object_unref(ht);
    if (e) {
        g_clear_error(&e);
        return false;
    }
    return true;
}

// Reads one object of a rich-text field and, depth first, the objects its
// text holds; false when the field is too large or deep to be read so.
// Each object's text, layout and children are kept until its program
// reports a change to them: a field read again costs a call only for what
// changed.
bool read_rich_node(AtspiContext* ctx, AtspiAccessible* a, std::u32string own, int depth, std::vector<RichNode>& nodes,
                    std::vector<Acc>& objects, std::size_t& chars_left) {
    constexpr std::size_t kMaxNodes = 5000;
    if (depth > 24 || nodes.size() >= kMaxNodes || own.size() > chars_left) return false;
    chars_left -= own.size();
    const std::size_t at = nodes.size();
    nodes.emplace_back();
    objects.push_back(share(a));
    nodes[at].text = std::move(own);
    nodes[at].block = known_block(ctx, a);
    if (nodes[at].text.find(U'\uFFFC') == std::u32string::npos) return true;
    std::vector<std::pair<std::int32_t, Acc>> embedded;
    if (!embedded_objects(ctx, a, nodes[at].text, embedded)) return false;
    for (auto& [start, child] : embedded) {
        const auto& text = nodes[at].text;
        if (start < 0 || static_cast<std::size_t>(start) >= text.size() || text[static_cast<std::size_t>(start)] != U'\uFFFC')
            continue;
        GError* e = nullptr;
        std::string child_text = known_text(ctx, child.get(), &e);
        if (e) {
            g_clear_error(&e);
            return false;
        }
        const std::size_t index = nodes.size();
        if (!read_rich_node(ctx, child.get(), text::to_u32(child_text), depth + 1, nodes, objects, chars_left))
            return false;
        nodes[at].children[start] = index;
    }
    return true;
}

}  // namespace

std::optional<RichView> rich_view(AtspiContext* ctx, AtspiAccessible* a, const std::string& own) {
    if (own.find(kObjectChar) == std::string::npos) return std::nullopt;
    std::uint64_t states = 0;
    if (ctx) {
        auto i = known_info(*ctx, a);
        if (!i) return std::nullopt;
        states = i->states;
    } else {
        states = states_of(a);
    }
    if (!((states >> ATSPI_STATE_EDITABLE) & 1u)) return std::nullopt;
    std::vector<RichNode> nodes;
    std::vector<Acc> objects;
    std::size_t chars_left = 1u << 21;
    if (!read_rich_node(ctx, a, text::to_u32(own), 0, nodes, objects, chars_left)) return std::nullopt;
    auto layout = RichLayout::build(nodes);
    if (!layout) return std::nullopt;
    RichView v{text::from_u32(layout->text()), std::move(*layout), std::move(objects)};
    return v;
}

namespace {

// The name of the element's first action, its default one; "" for an
// element without the Action interface or actions.
Result<std::string> default_action_name(AtspiAccessible* a, const Info& i) {
    if (!(i.ifaces & if_action)) return std::string();
    AtspiAction* act = atspi_accessible_get_action_iface(a);
    if (!act) return std::string();
    GError* e = nullptr;
    const gint n = atspi_action_get_n_actions(act, &e);
    std::string name;
    if (!e && n > 0) name = take_string(atspi_action_get_action_name(act, 0, &e));
    g_object_unref(act);
    if (e) return fail(error_of(e, "reading the default action"));
    return name;
}

}  // namespace

std::vector<std::int32_t> runtime_id_of(AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    std::string key = std::string(obj->app && obj->app->bus_name ? obj->app->bus_name : "") + "|" +
                      (obj->path ? obj->path : "");
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    return {42, static_cast<std::int32_t>(h >> 32), static_cast<std::int32_t>(h & 0xFFFFFFFF)};
}

Result<PropertyValue> read_property(AtspiAccessible* a, const Info& i, ElementProperty id, AtspiContext* ctx) {
    GError* e = nullptr;
    switch (id) {
        case ElementProperty::runtime_id: return PropertyValue(runtime_id_of(a));
        case ElementProperty::bounding_rectangle: {
            if (!(i.ifaces & if_component)) return PropertyValue(Rect{});
            AtspiComponent* c = atspi_accessible_get_component_iface(a);
            AtspiRect* r = c ? atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e) : nullptr;
            if (c) g_object_unref(c);
            if (e) return fail(error_of(e, "reading the extents"));
            Rect out;
            if (r) {
                out = Rect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                           static_cast<double>(r->height)};
                g_free(r);
                if (ctx) out = scaled(out, ctx->scale_of(a));
            }
            return PropertyValue(out);
        }
        case ElementProperty::process_id: {
            guint pid = atspi_accessible_get_process_id(a, &e);
            if (e) return fail(error_of(e, "reading the process id"));
            return PropertyValue(static_cast<std::int32_t>(pid));
        }
        case ElementProperty::role: return PropertyValue(static_cast<std::int32_t>(role_of(static_cast<AtspiRole>(i.role))));
        case ElementProperty::is_multi_line: return PropertyValue(i.has(ATSPI_STATE_MULTI_LINE));
        case ElementProperty::localized_role:
            return PropertyValue(take_string(atspi_accessible_get_localized_role_name(a, &e)));
        case ElementProperty::name: return PropertyValue(display_name(a, i, ctx));
        case ElementProperty::has_keyboard_focus: return PropertyValue(i.has(ATSPI_STATE_FOCUSED));
        case ElementProperty::is_keyboard_focusable: return PropertyValue(i.has(ATSPI_STATE_FOCUSABLE));
        case ElementProperty::is_enabled: return PropertyValue(i.has(ATSPI_STATE_ENABLED) || i.has(ATSPI_STATE_SENSITIVE));
        case ElementProperty::accessible_id: {
            std::string id = take_string(atspi_accessible_get_accessible_id(a, &e));
            if (e) {
                g_error_free(e);
                e = nullptr;
            }
            return PropertyValue(id.empty() ? attribute(a, "id") : id);
        }
        case ElementProperty::description: {
            std::string d = take_string(atspi_accessible_get_description(a, &e));
            if (e) return fail(error_of(e, "reading the description"));
            return PropertyValue(d);
        }
        case ElementProperty::is_password: return PropertyValue(is_password(i));
        case ElementProperty::x11_window: return PropertyValue(std::int32_t{0});
        case ElementProperty::is_offscreen: return PropertyValue(!i.has(ATSPI_STATE_SHOWING));
        case ElementProperty::toolkit: {
            std::string toolkit = take_string(atspi_accessible_get_toolkit_name(a, &e));
            if (e) return fail(error_of(e, "reading the toolkit"));
            return PropertyValue(toolkit);
        }
        case ElementProperty::value: {
            if (!has_value_interface(i)) return PropertyValue(std::monostate{});
            auto v = read_value(a, i, ctx);
            if (!v) {
                if (v.error().is(errc::password) || v.error().is(errc::not_supported))
                    return PropertyValue(std::monostate{});
                return std::unexpected(v.error());
            }
            return PropertyValue(*v);
        }
        case ElementProperty::value_is_read_only: return PropertyValue(!i.has(ATSPI_STATE_EDITABLE));
        case ElementProperty::expand_collapse_state: {
            if (!i.has(ATSPI_STATE_EXPANDABLE)) return PropertyValue(static_cast<std::int32_t>(ExpandState::leaf_node));
            return PropertyValue(static_cast<std::int32_t>(i.has(ATSPI_STATE_EXPANDED) ? ExpandState::expanded
                                                                                      : ExpandState::collapsed));
        }
        case ElementProperty::selection_item_is_selected: return PropertyValue(i.has(ATSPI_STATE_SELECTED));
        case ElementProperty::is_editable: return PropertyValue(i.has(ATSPI_STATE_EDITABLE));
        case ElementProperty::is_read_only: return PropertyValue(i.has(ATSPI_STATE_READ_ONLY));
        case ElementProperty::default_action: {
            auto name = default_action_name(a, i);
            if (!name) return std::unexpected(name.error());
            return PropertyValue(std::move(*name));
        }
        case ElementProperty::aria_role: return PropertyValue(attribute(a, "xml-roles"));
    }
    return fail("unknown property", std::string(errc::not_supported));
}

namespace {

bool capability_of(const Info& i, Capability p) {
    switch (p) {
        case Capability::action: return (i.ifaces & if_action) != 0;
        case Capability::value: return has_value_interface(i);
        case Capability::expand_collapse: return i.has(ATSPI_STATE_EXPANDABLE);
        case Capability::selection_item: return i.has(ATSPI_STATE_SELECTABLE);
        case Capability::text: return (i.ifaces & if_text) != 0;
        case Capability::editable_text: return is_editable(i) && !is_password(i);
    }
    return false;
}

}  // namespace

// libatspi's own reader of an object reference (bus name and path) in a
// message: it hands out the one shared object of that reference.
extern "C" AtspiAccessible* _atspi_dbus_consume_accessible(DBusMessageIter* iter);

// The connection that reaches the element's program: its own, straight
// to the program, once libatspi has opened one (programs of the toolkits
// in use offer it), else the accessibility bus. A call over the bus costs
// the bus a read and a write of the call and of its answer, which is as
// much as the program's own answering.
DBusConnection* connection_of(AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    if (obj && obj->app && obj->app->bus) return obj->app->bus;
    return atspi_get_a11y_bus();
}

namespace {

// The children of `a` in one call (GetChildren), for a program that
// answers it; none for one that does not know the call (it is then asked
// child by child from then on).
std::optional<Result<std::vector<Acc>>> children_in_one_call(AtspiContext* ctx, AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    if (!ctx || !obj || !obj->app || !obj->app->bus_name || !obj->path) return std::nullopt;
    const std::string bus = obj->app->bus_name;
    if (ctx->no_children_call.contains(bus)) return std::nullopt;
    DBusConnection* conn = connection_of(a);
    if (!conn) return std::nullopt;
    DBusMessage* m = dbus_message_new_method_call(bus.c_str(), obj->path, "org.a11y.atspi.Accessible", "GetChildren");
    if (!m) return std::nullopt;
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, ctx->timeout_ms(), &err);
    dbus_message_unref(m);
    if (!reply) {
        const std::string name = err.name ? err.name : "";
        const std::string msg = err.message ? err.message : "no answer";
        dbus_error_free(&err);
        if (name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_UNKNOWN_INTERFACE ||
            name == DBUS_ERROR_NOT_SUPPORTED) {
            ctx->no_children_call.insert(bus);
            return std::nullopt;
        }
        const bool late = name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == DBUS_ERROR_TIMED_OUT;
        return fail("reading the children: " + name + ": " + msg,
                    std::string(late ? errc::timeout : errc::element_gone));
    }
    if (std::string_view(dbus_message_get_signature(reply)) != "a(so)") {
        dbus_message_unref(reply);
        ctx->no_children_call.insert(bus);
        return std::nullopt;
    }
    std::vector<Acc> out;
    DBusMessageIter it, arr;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
        // Advances past the reference; the null object comes back as none.
        if (AtspiAccessible* c = _atspi_dbus_consume_accessible(&arr)) out.emplace_back(c);
    }
    dbus_message_unref(reply);
    return out;
}

}  // namespace

// Children of another program than their parent's are plugged into it.
void note_plugs(AtspiContext* ctx, AtspiAccessible* parent, const std::vector<Acc>& kids) {
    if (!ctx) return;
    auto* p = reinterpret_cast<AtspiObject*>(parent);
    if (!p->app || !p->app->bus_name) return;
    for (const auto& k : kids) {
        auto* o = reinterpret_cast<AtspiObject*>(k.get());
        if (o && o->app && o->app->bus_name && std::strcmp(o->app->bus_name, p->app->bus_name) != 0)
            ctx->note_plug(p->app->bus_name, o->app->bus_name);
    }
}

namespace {

// The children of `a`: counted first (a leaf costs that one call), then
// all in one call where the program answers it, else one by one.
Result<std::vector<Acc>> children_of(AtspiContext* ctx, AtspiAccessible* a) {
    GError* e = nullptr;
    gint n = atspi_accessible_get_child_count(a, &e);
    if (e) return fail(error_of(e, "reading the children"));
    std::vector<Acc> out;
    if (n <= 0) return out;
    // Tables and lists of huge size (a spreadsheet) are read only so far,
    // child by child.
    if (n > 1 && n <= 10000)
        if (auto all = children_in_one_call(ctx, a)) {
            if (*all) note_plugs(ctx, a, **all);
            return std::move(*all);
        }
    n = std::min(n, 10000);
    for (gint k = 0; k < n; ++k) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(a, k, &e);
        if (e) return fail(error_of(e, "reading a child"));
        if (c) out.emplace_back(c);
    }
    note_plugs(ctx, a, out);
    return out;
}

}  // namespace

Result<std::vector<Acc>> children_of(AtspiContext& ctx, AtspiAccessible* a) { return children_of(&ctx, a); }

// The element's children as last read while its program reported no change
// to them, else read now (and kept). The children of an element that makes
// them on demand (a long list's rows) are read afresh; `content` names an
// object of a text's content (a paragraph of a rich-text field), which
// never does.
Result<std::vector<Acc>> known_children(AtspiContext& ctx, AtspiAccessible* a, bool content) {
    const std::string key = ctx.listener ? AtspiContext::key_of(a) : std::string();
    if (key.empty()) return children_of(ctx, a);
    const auto* kept = ctx.known.find(key);
    if (kept && kept->children) return *kept->children;
    const bool own_rows =
        content ? false : !kept || !kept->info || kept->info->has(ATSPI_STATE_MANAGES_DESCENDANTS);
    const std::uint64_t before = ctx.drops();
    auto kids = children_of(ctx, a);
    if (kids && !own_rows) ctx.keep(key, before, [&](AtspiContext::Known& k) { k.children = *kids; });
    return kids;
}

namespace {

// ---------------------------------------------------------------- element

struct CacheData {
    std::map<ElementProperty, PropertyValue> props;
    // Asked-for properties that cost a call of their own each (texts,
    // attributes, extents): read on their first cached read, once, so that
    // a bulk read of thousands of elements makes no call per element for
    // what nobody reads.
    std::set<ElementProperty> deferred;
    std::optional<Info> info;
    std::set<Capability> capabilities_asked;
    std::set<Capability> capabilities_present;
    std::vector<ElementPtr> children;
    bool children_fetched = false;
};

class AtspiElement;

class ElementInterfaces;

class AtspiElement final : public Element, public std::enable_shared_from_this<AtspiElement> {
public:
    AtspiElement(std::shared_ptr<AtspiContext> ctx, Acc acc) : ctx_(std::move(ctx)), acc_(std::move(acc)) {}

    AtspiAccessible* acc() const { return acc_.get(); }
    const std::shared_ptr<AtspiContext>& ctx() const { return ctx_; }
    CacheData& cache() { return cache_; }

    Result<Info> info() {
        Guard g(ctx_->mu);
        ctx_->drain();
        return known_info(*ctx_, acc_.get());
    }

    Result<PropertyValue> current(ElementProperty id) override {
        Guard g(ctx_->mu);
        auto i = info();
        if (!i) return std::unexpected(i.error());
        return read_property(acc_.get(), *i, id, ctx_.get());
    }

    Result<PropertyValue> cached(ElementProperty id) override {
        auto it = cache_.props.find(id);
        if (it != cache_.props.end()) return it->second;
        if (!cache_.deferred.contains(id) || !cache_.info)
            return fail("the property was not cached", std::string(errc::not_cached));
        Guard g(ctx_->mu);
        auto v = read_property(acc_.get(), *cache_.info, id, ctx_.get());
        if (!v) return v;
        cache_.deferred.erase(id);
        cache_.props[id] = *v;
        return v;
    }

    Result<std::vector<ElementPtr>> cached_children() override {
        if (!cache_.children_fetched) return fail("the children were not cached", std::string(errc::not_cached));
        return cache_.children;
    }

    Result<bool> cached_has_capability(Capability id) override {
        if (!cache_.capabilities_asked.contains(id)) return fail("the capability was not cached", std::string(errc::not_cached));
        return cache_.capabilities_present.contains(id);
    }

    Result<bool> has_capability(Capability id) override {
        Guard g(ctx_->mu);
        auto i = info();
        if (!i) return std::unexpected(i.error());
        return capability_of(*i, id);
    }

    Result<std::shared_ptr<ValueInterface>> value_interface() override;
    Result<std::shared_ptr<TextInterface>> text_interface() override;
    Result<std::shared_ptr<ActionInterface>> action_interface() override;

    Result<void> set_focus() override {
        Guard g(ctx_->mu);
        AtspiComponent* c = atspi_accessible_get_component_iface(acc_.get());
        if (!c) return fail("the element cannot take focus", std::string(errc::not_supported));
        GError* e = nullptr;
        gboolean ok = atspi_component_grab_focus(c, &e);
        g_object_unref(c);
        if (e) return fail(error_of(e, "moving the focus"));
        if (!ok) return fail("the element refused the focus", std::string(errc::access_denied));
        return {};
    }

private:
    std::shared_ptr<AtspiContext> ctx_;
    Acc acc_;
    CacheData cache_;
};

ElementPtr make_element(const std::shared_ptr<AtspiContext>& ctx, Acc a) {
    if (!a) return nullptr;
    return std::make_shared<AtspiElement>(ctx, std::move(a));
}

AtspiElement* as_atspi(Element& e) { return dynamic_cast<AtspiElement*>(&e); }

class AtspiValueInterface final : public ValueInterface {
public:
    explicit AtspiValueInterface(std::shared_ptr<AtspiElement> e) : e_(std::move(e)) {}
    Result<std::string> value() override {
        Guard g(e_->ctx()->mu);
        auto i = e_->info();
        if (!i) return std::unexpected(i.error());
        return read_value(e_->acc(), *i, e_->ctx().get());
    }
    Result<bool> is_read_only() override {
        Guard g(e_->ctx()->mu);
        auto i = e_->info();
        if (!i) return std::unexpected(i.error());
        if (i->ifaces & if_editable) return !i->has(ATSPI_STATE_EDITABLE);
        return !(i->ifaces & if_value) || i->has(ATSPI_STATE_READ_ONLY);
    }
    Result<void> set_value(const std::string& t) override {
        Guard g(e_->ctx()->mu);
        auto i = e_->info();
        if (!i) return std::unexpected(i.error());
        GError* e = nullptr;
        if (i->ifaces & if_editable) {
            if (!i->has(ATSPI_STATE_EDITABLE)) return fail("the field is read-only", std::string(errc::access_denied));
            AtspiEditableText* et = atspi_accessible_get_editable_text_iface(e_->acc());
            // An editable field whose program did not answer for its
            // interfaces has not refused anything.
            if (!et) return fail("the program did not answer for the field's editing", std::string(errc::timeout));
            gboolean ok = atspi_editable_text_set_text_contents(et, t.c_str(), &e);
            g_object_unref(et);
            e_->ctx()->forget_written(e_->acc());
            if (e) return fail(error_of(e, "writing the text"));
            if (!ok) return fail("the field refused the text", std::string(errc::access_denied));
            return {};
        }
        if (i->ifaces & if_value) {
            char* end = nullptr;
            double d = std::strtod(t.c_str(), &end);
            if (t.empty() || (end && *end)) return fail("not a number: " + t, std::string(errc::invalid_argument));
            AtspiValue* v = atspi_accessible_get_value_iface(e_->acc());
            gboolean ok = v ? atspi_value_set_current_value(v, d, &e) : FALSE;
            if (v) g_object_unref(v);
            e_->ctx()->forget_written(e_->acc());
            if (e) return fail(error_of(e, "writing the value"));
            if (!ok) return fail("the control refused the value", std::string(errc::access_denied));
            return {};
        }
        return fail("the element's value cannot be written", std::string(errc::not_supported));
    }

private:
    std::shared_ptr<AtspiElement> e_;
};

// AT-SPI's first action is the element's default one.
Result<void> do_first_action(AtspiContext& ctx, AtspiAccessible* acc) {
    Guard g(ctx.mu);
    AtspiAction* a = atspi_accessible_get_action_iface(acc);
    if (!a) return fail("the element has no action", std::string(errc::not_supported));
    GError* e = nullptr;
    gboolean ok = atspi_action_do_action(a, 0, &e);
    g_object_unref(a);
    if (e) return fail(error_of(e, "invoking the element"));
    if (!ok) return fail("the element refused the action", std::string(errc::access_denied));
    return {};
}

class AtspiActionInterface final : public ActionInterface {
public:
    explicit AtspiActionInterface(std::shared_ptr<AtspiElement> e) : e_(std::move(e)) {}
    Result<std::string> default_action() override { return as_string(e_->current(ElementProperty::default_action)); }
    Result<void> do_default_action() override { return do_first_action(*e_->ctx(), e_->acc()); }

private:
    std::shared_ptr<AtspiElement> e_;
};

Result<std::shared_ptr<ValueInterface>> AtspiElement::value_interface() {
    Guard g(ctx_->mu);
    auto i = info();
    if (!i) return std::unexpected(i.error());
    if (!has_value_interface(*i)) return fail("the element has no value", std::string(errc::not_supported));
    return std::make_shared<AtspiValueInterface>(shared_from_this());
}

Result<std::shared_ptr<TextInterface>> AtspiElement::text_interface() {
    Guard g(ctx_->mu);
    auto i = info();
    if (!i) return std::unexpected(i.error());
    if (!(i->ifaces & if_text)) return fail("the element has no text", std::string(errc::not_supported));
    if (is_password(*i)) return fail("a password field's text is not readable", std::string(errc::password));
    return make_text_interface(ctx_, acc_);
}

Result<std::shared_ptr<ActionInterface>> AtspiElement::action_interface() {
    Guard g(ctx_->mu);
    auto i = info();
    if (!i) return std::unexpected(i.error());
    if (!(i->ifaces & if_action)) return fail("the element has no action", std::string(errc::not_supported));
    return std::make_shared<AtspiActionInterface>(shared_from_this());
}

// ---------------------------------------------------------------- conditions and bulk reads

// Properties of one element read at most once while a condition and a
// cache request look at it.
struct Lazy {
    AtspiAccessible* a;
    const Info& i;
    std::map<ElementProperty, PropertyValue> seen;
    AtspiContext* ctx = nullptr;
    Result<PropertyValue> get(ElementProperty id) {
        if (auto it = seen.find(id); it != seen.end()) return it->second;
        auto v = read_property(a, i, id, ctx);
        if (v) seen[id] = *v;
        return v;
    }
};

Result<bool> matches(Lazy& l, const Condition& c) {
    switch (c.kind) {
        case Condition::Kind::always: return true;
        case Condition::Kind::never: return false;
        case Condition::Kind::property: {
            auto v = l.get(c.property);
            if (!v) return std::unexpected(v.error());
            return *v == c.value;
        }
        case Condition::Kind::and_:
            for (auto& o : c.operands) {
                auto m = matches(l, o);
                if (!m || !*m) return m;
            }
            return true;
        case Condition::Kind::or_:
            for (auto& o : c.operands) {
                auto m = matches(l, o);
                if (!m || *m) return m;
            }
            return false;
        case Condition::Kind::not_: {
            if (c.operands.empty()) return true;
            auto m = matches(l, c.operands[0]);
            if (!m) return m;
            return !*m;
        }
    }
    return false;
}

struct Bulk {
    std::shared_ptr<AtspiContext> ctx;
    const CacheRequest* request = nullptr;
    std::size_t visited = 0;
};

// Properties answered from the element's role, name, states and interfaces
// alone, without a call.
bool known_from_info(ElementProperty id, const Info& i) {
    switch (id) {
        case ElementProperty::runtime_id:
        case ElementProperty::role:
        case ElementProperty::is_multi_line:
        case ElementProperty::has_keyboard_focus:
        case ElementProperty::is_keyboard_focusable:
        case ElementProperty::is_enabled:
        case ElementProperty::is_password:
        case ElementProperty::x11_window:
        case ElementProperty::is_offscreen:
        case ElementProperty::value_is_read_only:
        case ElementProperty::expand_collapse_state:
        case ElementProperty::selection_item_is_selected:
        case ElementProperty::is_editable:
        case ElementProperty::is_read_only: return true;
        case ElementProperty::name:
            return !i.name.empty() || !(i.ifaces & if_text) || !is_static_text_role(i.role);
        case ElementProperty::value: return !has_value_interface(i) || is_password(i);
        default: return false;
    }
}

Result<void> fill_cache(Bulk& b, AtspiElement& el, Lazy& l) {
    auto& c = el.cache();
    c.info = l.i;
    for (auto id : b.request->properties) {
        if (!known_from_info(id, l.i)) {
            c.deferred.insert(id);
            continue;
        }
        auto v = l.get(id);
        if (!v) return std::unexpected(v.error());
        c.props[id] = *v;
    }
    for (auto p : b.request->capabilities) {
        c.capabilities_asked.insert(p);
        if (capability_of(l.i, p)) c.capabilities_present.insert(p);
    }
    return {};
}

// Reads the subtree below `a` (its children, recursively when `deep`) into
// `out`, leaving out elements that fail the filter and attaching their kept
// descendants to the nearest kept ancestor.
Result<void> read_below(Bulk& b, AtspiAccessible* a, bool deep, const Condition& filter, std::vector<ElementPtr>& out) {
    auto kids = known_children(*b.ctx, a);
    if (!kids) return std::unexpected(kids.error());
    for (auto& k : *kids) {
        if (++b.visited > max_bulk_elements) return {};
        auto info = known_info(*b.ctx, k.get());
        if (!info) {
            if (info.error().is(errc::timeout)) return std::unexpected(info.error());
            continue;  // a child that vanished while being read
        }
        Lazy l{k.get(), *info, {}, b.ctx.get()};
        auto keep = matches(l, filter);
        if (!keep) return std::unexpected(keep.error());
        if (*keep) {
            auto el = std::make_shared<AtspiElement>(b.ctx, k);
            if (auto ok = fill_cache(b, *el, l); !ok) return ok;
            el->cache().children_fetched = true;
            if (deep)
                if (auto ok = read_below(b, k.get(), true, filter, el->cache().children); !ok) return ok;
            out.push_back(el);
        } else if (deep) {
            if (auto ok = read_below(b, k.get(), true, filter, out); !ok) return ok;
        }
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- the program's cache, in one call

std::string path_of(AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    return obj->path ? obj->path : "";
}

std::string read_string(DBusMessageIter* it) {
    const char* v = nullptr;
    dbus_message_iter_get_basic(it, &v);
    return v ? v : "";
}

namespace {

std::string ref_path(DBusMessageIter* it) {
    DBusMessageIter ref;
    dbus_message_iter_recurse(it, &ref);
    dbus_message_iter_next(&ref);
    return read_string(&ref);
}

}  // namespace

unsigned ifaces_of_names(DBusMessageIter* it) {
    unsigned out = 0;
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
        std::string n = read_string(&arr);
        const std::string_view s = n.starts_with("org.a11y.atspi.") ? std::string_view(n).substr(15) : n;
        if (s == "Text") out |= if_text;
        else if (s == "EditableText") out |= if_editable;
        else if (s == "Value") out |= if_value;
        else if (s == "Action") out |= if_action;
        else if (s == "Component") out |= if_component;
        else if (s == "Document") out |= if_document;
        else if (s == "Collection") out |= if_collection;
        dbus_message_iter_next(&arr);
    }
    return out;
}

// The cache of the program that shows `a`; "not_supported" when the
// program keeps none in the form read here.
Result<Items> program_items(AtspiContext& ctx, AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    if (!obj->app || !obj->app->bus_name) return fail("no program", std::string(errc::not_supported));
    if (ctx.no_bulk.contains(obj->app->bus_name))
        return fail("the program's cache is read element by element", std::string(errc::not_supported));
    // The cache of GTK programs follows their tree; browser engines keep
    // elements there that their pages no longer show, so their trees are
    // read element by element.
    if (!ctx.bulk_ok.contains(obj->app->bus_name)) {
        GError* te = nullptr;
        std::string toolkit = take_string(atspi_accessible_get_toolkit_name(a, &te));
        if (te) g_error_free(te);
        if (text::to_lower_ascii(toolkit) != "gtk") {
            ctx.no_bulk.insert(obj->app->bus_name);
            return fail("the program's cache is read element by element", std::string(errc::not_supported));
        }
        ctx.bulk_ok.insert(obj->app->bus_name);
    }
    DBusConnection* bus = connection_of(a);
    if (!bus) return fail("no accessibility bus", std::string(errc::unavailable));
    DBusMessage* m = dbus_message_new_method_call(obj->app->bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                                  "GetItems");
    if (!m) return fail("out of memory", std::string(errc::unavailable));
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, ctx.timeout_ms(), &err);
    dbus_message_unref(m);
    if (!reply) {
        std::string msg = err.message ? err.message : "no answer";
        std::string name = err.name ? err.name : "";
        dbus_error_free(&err);
        ctx.no_bulk.insert(obj->app->bus_name);
        return fail("reading the program's cache: " + name + ": " + msg, std::string(errc::not_supported));
    }
    Items items;
    // Two forms are in use: children listed with each element, or each
    // element naming its parent and its place there.
    const std::string_view sig = dbus_message_get_signature(reply);
    const bool listed = sig == "a((so)(so)(so)a(so)assusau)";
    if (!listed && sig != "a((so)(so)(so)iiassusau)") {
        ctx.no_bulk.insert(obj->app->bus_name);
        dbus_message_unref(reply);
        return fail("the program's cache has another form", std::string(errc::not_supported));
    }
    struct Place {
        std::string parent;
        std::int32_t index;
        std::string path;
    };
    std::vector<Place> places;
    DBusMessageIter it, arr;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
        DBusMessageIter f;
        dbus_message_iter_recurse(&arr, &f);
        Item item;
        const std::string path = ref_path(&f);
        item.acc = Acc(_atspi_dbus_consume_accessible(&f));  // advances past the reference
        dbus_message_iter_next(&f);                          // the program
        const std::string parent = ref_path(&f);
        dbus_message_iter_next(&f);
        if (listed) {
            DBusMessageIter kids;
            dbus_message_iter_recurse(&f, &kids);
            while (dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_STRUCT) {
                item.children.push_back(ref_path(&kids));
                dbus_message_iter_next(&kids);
            }
            item.child_count = static_cast<std::int32_t>(item.children.size());
            dbus_message_iter_next(&f);
        } else {
            dbus_int32_t index = 0, count = 0;
            dbus_message_iter_get_basic(&f, &index);
            dbus_message_iter_next(&f);
            dbus_message_iter_get_basic(&f, &count);
            dbus_message_iter_next(&f);
            item.child_count = count;
            places.push_back({parent, index, path});
        }
        item.info.ifaces = ifaces_of_names(&f);
        dbus_message_iter_next(&f);
        item.info.name = text::from_utf8_lossy(read_string(&f));
        dbus_message_iter_next(&f);
        dbus_uint32_t role = 0;
        dbus_message_iter_get_basic(&f, &role);
        item.info.role = static_cast<AtspiRole>(role);
        dbus_message_iter_next(&f);  // the description
        dbus_message_iter_next(&f);
        DBusMessageIter st;
        dbus_message_iter_recurse(&f, &st);
        for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT32; ++word) {
            dbus_uint32_t bits = 0;
            dbus_message_iter_get_basic(&st, &bits);
            item.info.states |= static_cast<std::uint64_t>(bits) << (32 * word);
            dbus_message_iter_next(&st);
        }
        if (item.acc) items.emplace(path, std::move(item));
        dbus_message_iter_next(&arr);
    }
    if (!listed) {
        std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
            return a.parent != b.parent ? a.parent < b.parent : a.index < b.index;
        });
        for (const auto& p : places)
            if (auto parent = items.find(p.parent); parent != items.end()) parent->second.children.push_back(p.path);
    }
    dbus_message_unref(reply);
    return items;
}

namespace {

// The subtree below `path` from the program's cache (its children,
// recursively when `deep`); elements the cache lacks are read one by one.
Result<void> cached_below(Bulk& b, const Items& items, const std::string& path, bool deep, const Condition& filter,
                          std::vector<ElementPtr>& out);

Result<void> cached_node(Bulk& b, const Items& items, const Item& item, bool deep, const Condition& filter,
                         std::vector<ElementPtr>& out, const std::string& path) {
    if (++b.visited > max_bulk_elements) return {};
    if (item.info.has(ATSPI_STATE_DEFUNCT)) return {};
    Lazy l{item.acc.get(), item.info, {}};
    auto keep = matches(l, filter);
    if (!keep) return std::unexpected(keep.error());
    std::vector<ElementPtr>* into = &out;
    if (*keep) {
        auto el = std::make_shared<AtspiElement>(b.ctx, item.acc);
        if (auto ok = fill_cache(b, *el, l); !ok) return ok;
        el->cache().children_fetched = true;
        out.push_back(el);
        into = &el->cache().children;
        if (!deep) return {};
    } else if (!deep) {
        return {};
    }
    return cached_below(b, items, path, true, filter, *into);
}

Result<void> cached_below(Bulk& b, const Items& items, const std::string& path, bool deep, const Condition& filter,
                          std::vector<ElementPtr>& out) {
    auto it = items.find(path);
    if (it == items.end()) return {};
    // A program that keeps only some children in its cache (a list that
    // makes its rows on demand): those are read live.
    if (static_cast<std::int32_t>(it->second.children.size()) < std::min(it->second.child_count, 10000))
        return read_below(b, it->second.acc.get(), deep, filter, out);
    for (const auto& child : it->second.children) {
        auto c = items.find(child);
        if (c != items.end()) {
            if (auto ok = cached_node(b, items, c->second, deep, filter, out, child); !ok) return ok;
            continue;
        }
        // A child the cache does not hold (a program that adds elements
        // lazily): read it and its subtree live.
        auto kids = children_of(*b.ctx, it->second.acc.get());
        if (!kids) return std::unexpected(kids.error());
        for (auto& k : *kids) {
            if (path_of(k.get()) != child) continue;
            auto info = read_info(k.get());
            if (!info) break;
            Lazy l{k.get(), *info, {}};
            auto keep = matches(l, filter);
            if (!keep) return std::unexpected(keep.error());
            if (*keep) {
                auto el = std::make_shared<AtspiElement>(b.ctx, k);
                if (auto ok = fill_cache(b, *el, l); !ok) return ok;
                el->cache().children_fetched = true;
                if (deep)
                    if (auto ok = read_below(b, k.get(), true, filter, el->cache().children); !ok) return ok;
                out.push_back(el);
            } else if (deep) {
                if (auto ok = read_below(b, k.get(), true, filter, out); !ok) return ok;
            }
            break;
        }
    }
    return {};
}

}  // namespace

// Whether the element's children are kept (its tree was read before).
bool kept_below(AtspiContext& ctx, AtspiAccessible* a) {
    if (!ctx.listener) return false;
    const auto* kept = ctx.known.find(AtspiContext::key_of(a));
    return kept && kept->children && kept->info;
}

// Keeps the facts and children of every element of the program's cache
// that were read at `before`, as a walk of the tree would have: not those
// of an element gone, made for one look, or making its rows on demand, nor
// the children of one the cache holds only some children of.
void keep_items(AtspiContext& ctx, const Items& items, std::uint64_t before) {
    if (!ctx.listener) return;
    for (const auto& [path, item] : items) {
        const Info& i = item.info;
        if (i.has(ATSPI_STATE_DEFUNCT) || i.has(ATSPI_STATE_TRANSIENT)) continue;
        std::optional<std::vector<Acc>> kids;
        if (!i.has(ATSPI_STATE_MANAGES_DESCENDANTS) &&
            static_cast<std::int32_t>(item.children.size()) == item.child_count) {
            kids.emplace();
            for (const auto& c : item.children) {
                const auto k = items.find(c);
                if (k == items.end()) {
                    kids.reset();
                    break;
                }
                kids->push_back(k->second.acc);
            }
        }
        ctx.keep(AtspiContext::key_of(item.acc.get()), before, [&](AtspiContext::Known& k) {
            k.info = i;
            if (kids) k.children = std::move(*kids);
        });
    }
}

namespace {

Result<ElementPtr> build_cache(const std::shared_ptr<AtspiContext>& ctx, AtspiElement& e, const CacheRequest& r,
                               TreeScope scope, const Condition& filter) {
    Guard g(ctx->mu);
    ctx->drain();
    auto info = known_info(*ctx, e.acc());
    if (!info) return std::unexpected(info.error());
    Bulk b{ctx, &r, 0};
    auto out = std::make_shared<AtspiElement>(ctx, share(e.acc()));
    Lazy l{e.acc(), *info, {}, ctx.get()};
    if (auto ok = fill_cache(b, *out, l); !ok) return std::unexpected(ok.error());
    const auto s = static_cast<int>(scope);
    if (s & (static_cast<int>(TreeScope::children) | static_cast<int>(TreeScope::descendants))) {
        out->cache().children_fetched = true;
        const bool deep = s & static_cast<int>(TreeScope::descendants);
        // A tree read before whose program reported no change to it since
        // is read again from what was kept, asking the program only about
        // the elements its notices named; the program's whole cache in one
        // call is for a first read, and what it holds is kept.
        if (deep && !kept_below(*ctx, e.acc())) {
            const std::uint64_t before = ctx->drops();
            auto items = program_items(*ctx, e.acc());
            if (!items && items.error().is(errc::timeout)) return std::unexpected(items.error());
            if (items && items->contains(path_of(e.acc()))) {
                if (auto ok = cached_below(b, *items, path_of(e.acc()), true, filter, out->cache().children); !ok)
                    return std::unexpected(ok.error());
                keep_items(*ctx, *items, before);
                return ElementPtr(out);
            }
        }
        if (deep) read_tree_in_bursts(*ctx, e.acc());
        if (auto ok = read_below(b, e.acc(), deep, filter, out->cache().children); !ok)
            return std::unexpected(ok.error());
    }
    return ElementPtr(out);
}

Result<void> find_in(const std::shared_ptr<AtspiContext>& ctx, AtspiAccessible* a, bool include_self, int depth_left,
                     const Condition& c, std::vector<ElementPtr>& out, std::size_t limit, std::size_t& visited);

}  // namespace

std::string bus_of(AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    return obj->app && obj->app->bus_name ? obj->app->bus_name : "";
}

namespace {

// Elements below `path` that match, from the program's cache. A program's
// cache may hold only part of its tree (GTK adds an element to it once it
// was first asked for), and never holds another program's tree plugged in
// below one of its elements (WebKitGTK shows its page from a separate web
// process, below a filler of the browser's window). An element whose
// cache lists fewer children than it has is searched live below it: its
// own program's children element by element, another program's in that
// program's way (its own cache, its query, or element by element).
void find_cached(const std::shared_ptr<AtspiContext>& ctx, const Items& items, const std::string& path,
                 const Condition& c, std::vector<ElementPtr>& out, std::size_t limit, std::size_t& visited) {
    auto it = items.find(path);
    if (it == items.end()) return;
    const Item& here = it->second;
    if (static_cast<std::int32_t>(here.children.size()) < std::min(here.child_count, 10000) &&
        !here.info.has(ATSPI_STATE_MANAGES_DESCENDANTS)) {
        auto kids = known_children(*ctx, here.acc.get());
        if (!kids) return;
        const std::string own_bus = bus_of(here.acc.get());
        for (auto& k : *kids) {
            if (++visited > max_bulk_elements || out.size() >= limit) return;
            const bool own = bus_of(k.get()) == own_bus;
            if (own && items.contains(path_of(k.get()))) {
                const Item& kept = items.at(path_of(k.get()));
                if (kept.info.has(ATSPI_STATE_DEFUNCT)) continue;
                Lazy l{kept.acc.get(), kept.info, {}};
                auto m = matches(l, c);
                if (m && *m) out.push_back(make_element(ctx, kept.acc));
                find_cached(ctx, items, path_of(k.get()), c, out, limit, visited);
                continue;
            }
            (void)find_in(ctx, k.get(), true, own ? -2 : -1, c, out, limit, visited);
        }
        return;
    }
    for (const auto& child : here.children) {
        if (++visited > max_bulk_elements || out.size() >= limit) return;
        auto k = items.find(child);
        if (k == items.end() || k->second.info.has(ATSPI_STATE_DEFUNCT)) continue;
        Lazy l{k->second.acc.get(), k->second.info, {}};
        auto m = matches(l, c);
        if (m && *m) out.push_back(make_element(ctx, k->second.acc));
        find_cached(ctx, items, child, c, out, limit, visited);
    }
}

// Whether every element the condition accepts is a document.
bool asks_for_documents(const Condition& c) {
    if (c.kind == Condition::Kind::property) {
        const auto* r = std::get_if<std::int32_t>(&c.value);
        return c.property == ElementProperty::role && r && is_document_role(static_cast<Role>(*r));
    }
    if (c.kind == Condition::Kind::and_)
        return std::any_of(c.operands.begin(), c.operands.end(), asks_for_documents);
    if (c.kind == Condition::Kind::or_)
        return !c.operands.empty() && std::all_of(c.operands.begin(), c.operands.end(), asks_for_documents);
    return false;
}

// The elements below `a` that may be documents, in tree order, from one
// collection query: the program searches its own tree instead of being
// asked element by element (a browser's page holds thousands). Nothing
// when the program offers no such query.
std::optional<std::vector<Acc>> document_candidates(AtspiAccessible* a) {
    AtspiCollection* coll = atspi_accessible_get_collection_iface(a);
    if (!coll) return std::nullopt;
    GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
    for (AtspiRole r : {ATSPI_ROLE_DOCUMENT_WEB, ATSPI_ROLE_DOCUMENT_FRAME, ATSPI_ROLE_DOCUMENT_TEXT,
                        ATSPI_ROLE_DOCUMENT_EMAIL, ATSPI_ROLE_DOCUMENT_SPREADSHEET, ATSPI_ROLE_DOCUMENT_PRESENTATION,
                        ATSPI_ROLE_TERMINAL, ATSPI_ROLE_TEXT})
        g_array_append_val(roles, r);
    AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                roles, ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL,
                                                FALSE);
    g_array_free(roles, TRUE);
    GError* e = nullptr;
    GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, &e);
    g_object_unref(rule);
    g_object_unref(coll);
    std::vector<Acc> out;
    if (found) {
        for (guint i = 0; i < found->len; ++i) out.emplace_back(g_array_index(found, AtspiAccessible*, i));
        g_array_free(found, TRUE);
    }
    if (e) {
        g_error_free(e);
        return std::nullopt;
    }
    return out;
}

// Elements in scope that match, in document order.
Result<void> find_in(const std::shared_ptr<AtspiContext>& ctx, AtspiAccessible* a, bool include_self, int depth_left,
                     const Condition& c, std::vector<ElementPtr>& out, std::size_t limit, std::size_t& visited) {
    if (include_self) {
        auto info = known_info(*ctx, a);
        if (!info) return std::unexpected(info.error());
        Lazy l{a, *info, {}, ctx.get()};
        auto m = matches(l, c);
        if (!m) return std::unexpected(m.error());
        if (*m) out.push_back(make_element(ctx, share(a)));
        if (out.size() >= limit) return {};
    }
    if (depth_left == 0) return {};
    // A tree read before whose program reported no change to it since is
    // searched in what was kept (below): asking for the program's whole
    // cache, or for its own search, again would make it go through every
    // element it holds at each search, while the user types into it. What
    // the cache gives is kept.
    if (depth_left == -1 && !kept_below(*ctx, a)) {
        const std::uint64_t before = ctx->drops();
        auto items = program_items(*ctx, a);
        if (!items && items.error().is(errc::timeout)) return std::unexpected(items.error());
        if (items && items->contains(path_of(a))) {
            keep_items(*ctx, *items, before);
            find_cached(ctx, *items, path_of(a), c, out, limit, visited);
            return {};
        }
        if (asks_for_documents(c)) {
            if (auto candidates = document_candidates(a)) {
                for (auto& k : *candidates) {
                    if (out.size() >= limit) break;
                    if (k.get() == a) continue;  // the element itself was looked at above
                    auto info = known_info(*ctx, k.get());
                    if (!info) continue;
                    Lazy l{k.get(), *info, {}, ctx.get()};
                    auto m = matches(l, c);
                    if (m && *m) out.push_back(make_element(ctx, k));
                }
                return {};
            }
        }
    }
    auto kids = known_children(*ctx, a);
    if (!kids) return std::unexpected(kids.error());
    for (auto& k : *kids) {
        if (++visited > max_bulk_elements || out.size() >= limit) return {};
        // Deeper than the top: no new read of the program's cache.
        auto ok = find_in(ctx, k.get(), true, depth_left < 0 ? -2 : depth_left - 1, c, out, limit, visited);
        if (!ok && ok.error().is(errc::timeout)) return ok;
    }
    return {};
}

// ---------------------------------------------------------------- walker and client

class AtspiWalker final : public TreeWalker {
public:
    explicit AtspiWalker(std::shared_ptr<AtspiContext> ctx) : ctx_(std::move(ctx)) {}

    Result<ElementPtr> parent(Element& e) override {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        const std::string key = ctx_->listener ? AtspiContext::key_of(a->acc()) : std::string();
        if (!key.empty()) {
            ctx_->drain();
            if (const auto* k = ctx_->known.find(key); k && k->parent) return make_element(ctx_, *k->parent);
        }
        const std::uint64_t before = ctx_->drops();
        GError* err = nullptr;
        Acc p(atspi_accessible_get_parent(a->acc(), &err));
        if (err) return fail(error_of(err, "reading the parent"));
        if (!key.empty() && p) ctx_->keep(key, before, [&](AtspiContext::Known& k) { k.parent = p; });
        return make_element(ctx_, p);
    }
    Result<ElementPtr> first_child(Element& e) override { return child_at(e, 0); }
    Result<ElementPtr> next_sibling(Element& e) override { return sibling(e, 1); }
    Result<ElementPtr> previous_sibling(Element& e) override { return sibling(e, -1); }
    Result<ElementPtr> parent_build_cache(Element& e, const CacheRequest& request) override {
        auto p = parent(e);
        if (!p || !*p) return p;
        auto* a = as_atspi(**p);
        return build_cache(ctx_, *a, request, TreeScope::element, Condition::true_condition());
    }

private:
    Result<ElementPtr> child_at(Element& e, int index) {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        GError* err = nullptr;
        gint n = atspi_accessible_get_child_count(a->acc(), &err);
        if (err) return fail(error_of(err, "reading the children"));
        if (index < 0 || index >= n) return ElementPtr{};
        Acc c(atspi_accessible_get_child_at_index(a->acc(), index, &err));
        if (err) return fail(error_of(err, "reading a child"));
        return make_element(ctx_, c);
    }

    Result<ElementPtr> sibling(Element& e, int step) {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        GError* err = nullptr;
        gint idx = atspi_accessible_get_index_in_parent(a->acc(), &err);
        if (err) return fail(error_of(err, "reading the position"));
        Acc p(atspi_accessible_get_parent(a->acc(), &err));
        if (err) return fail(error_of(err, "reading the parent"));
        if (!p || idx < 0) return ElementPtr{};
        gint n = atspi_accessible_get_child_count(p.get(), &err);
        if (err) return fail(error_of(err, "reading the children"));
        const gint want = idx + step;
        if (want < 0 || want >= n) return ElementPtr{};
        Acc c(atspi_accessible_get_child_at_index(p.get(), want, &err));
        if (err) return fail(error_of(err, "reading a sibling"));
        return make_element(ctx_, c);
    }

    std::shared_ptr<AtspiContext> ctx_;
};

class AtspiClient final : public Automation {
public:
    AtspiClient(std::shared_ptr<AtspiContext> ctx, WindowLookup windows)
        : ctx_(std::move(ctx)), windows_(std::move(windows)) {}

    Result<ElementPtr> focused_element() override {
        Guard g(ctx_->mu);
        ctx_->drain();
        Acc frame;
        if (windows_.foreground) {
            WindowHandle w = windows_.foreground();
            if (w == no_window) return fail("no window has the focus", std::string(errc::no_foreground));
            auto f = frame_for(*ctx_, windows_, w);
            if (!f) return std::unexpected(f.error());
            frame = *f;
        } else {
            frame = active_frame(*ctx_);
            if (!frame) return fail("no window is active", std::string(errc::no_foreground));
        }
        Acc focus = focused_in(*ctx_, frame.get());
        return make_element(ctx_, focus ? focus : frame);
    }

    std::optional<std::uint64_t> change_stamp(WindowHandle w) override {
        Guard g(ctx_->mu);
        if (!ctx_->listener) return std::nullopt;
        ctx_->drain();
        // Only the program is needed: a frame matched before is taken as it
        // is (the reads that follow check it again), which keeps an
        // unchanged window's cycle to a few local steps.
        AtspiAccessible* frame = nullptr;
        Acc matched;
        if (auto it = ctx_->frame_of_window.find(w); it != ctx_->frame_of_window.end()) {
            frame = it->second;
        } else {
            auto f = frame_for(*ctx_, windows_, w);
            if (!f) return std::nullopt;
            matched = *f;
            frame = matched.get();
        }
        auto* obj = reinterpret_cast<AtspiObject*>(frame);
        if (!obj->app || !obj->app->bus_name) return std::nullopt;
        return ctx_->stamp_of(obj->app->bus_name);
    }

    std::optional<std::uint64_t> change_stamp_beyond_typing(WindowHandle w) override {
        Guard g(ctx_->mu);
        if (!ctx_->listener) return std::nullopt;
        ctx_->drain();
        auto it = ctx_->frame_of_window.find(w);
        if (it == ctx_->frame_of_window.end()) return std::nullopt;
        auto* obj = reinterpret_cast<AtspiObject*>(it->second);
        if (!obj->app || !obj->app->bus_name) return std::nullopt;
        return ctx_->stamp_beyond_typing_of(obj->app->bus_name);
    }

    Result<ElementPtr> element_from_window(WindowHandle w) override {
        Guard g(ctx_->mu);
        ctx_->drain();
        auto f = frame_for(*ctx_, windows_, w);
        if (!f) return std::unexpected(f.error());
        return make_element(ctx_, *f);
    }

    Result<ElementPtr> element_from_point(std::int32_t x, std::int32_t y) override {
        Guard g(ctx_->mu);
        ctx_->drain();
        Acc cur;
        if (windows_.window_at) {
            WindowHandle w = windows_.window_at(x, y);
            if (w == no_window) return fail("no window at the point", std::string(errc::element_gone));
            auto f = frame_for(*ctx_, windows_, w);
            if (!f) return std::unexpected(f.error());
            cur = *f;
        } else {
            cur = active_frame(*ctx_);
            if (!cur) return fail("no window is active", std::string(errc::element_gone));
        }
        for (int depth = 0; depth < 64; ++depth) {
            AtspiComponent* c = atspi_accessible_get_component_iface(cur.get());
            if (!c) break;
            GError* e = nullptr;
            // The point in the program's own units (see extents_scale.h).
            const int sc = ctx_->scale_of(cur.get());
            Acc child(atspi_component_get_accessible_at_point(c, x / sc, y / sc, ATSPI_COORD_TYPE_SCREEN, &e));
            g_object_unref(c);
            if (e) {
                auto err = error_of(e, "finding the element at the point");
                if (err.is(errc::timeout)) return fail(err);
                break;
            }
            if (!child || child.get() == cur.get()) break;
            cur = child;
        }
        return make_element(ctx_, cur);
    }

    Result<std::vector<ElementPtr>> find_all(Element& root, TreeScope scope, const Condition& c) override {
        return find(root, scope, c, max_bulk_elements);
    }

    Result<std::vector<ElementPtr>> find_all_build_cache(Element& root, TreeScope scope, const Condition& c,
                                                         const CacheRequest& r) override {
        auto found = find(root, scope, c, max_bulk_elements);
        if (!found) return found;
        return cached_each(*found, r);
    }

    Result<ElementPtr> find_first(Element& root, TreeScope scope, const Condition& c) override {
        auto found = find(root, scope, c, 1);
        if (!found) return std::unexpected(found.error());
        return found->empty() ? ElementPtr{} : (*found)[0];
    }

    Result<ElementPtr> find_first_build_cache(Element& root, TreeScope scope, const Condition& c,
                                              const CacheRequest& r) override {
        auto found = find(root, scope, c, 1);
        if (!found) return std::unexpected(found.error());
        if (found->empty()) return ElementPtr{};
        auto cached = cached_each(*found, r);
        if (!cached) return std::unexpected(cached.error());
        return (*cached)[0];
    }

    Result<ElementPtr> build_updated_cache(Element& e, const CacheRequest& r) override {
        auto* a = as_atspi(e);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        return build_cache(ctx_, *a, r, r.scope, r.filter);
    }

    Result<bool> compare_elements(Element& a, Element& b) override {
        auto* x = as_atspi(a);
        auto* y = as_atspi(b);
        if (!x || !y) return false;
        if (x->acc() == y->acc()) return true;
        Guard g(ctx_->mu);
        return runtime_id_of(x->acc()) == runtime_id_of(y->acc());
    }

    Result<std::unique_ptr<TreeWalker>> tree_walker(TreeView) override {
        return std::unique_ptr<TreeWalker>(std::make_unique<AtspiWalker>(ctx_));
    }

    Result<SubtreeNames> subtree_names(Element& root, std::size_t limit) override {
        auto* a = as_atspi(root);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        ctx_->drain();
        return names_below(*ctx_, a->acc(), limit);
    }

    bool above_windows(Element& e) override {
        auto* a = as_atspi(e);
        if (!a) return false;
        Guard g(ctx_->mu);
        GError* err = nullptr;
        const AtspiRole r = atspi_accessible_get_role(a->acc(), &err);
        if (err) {
            g_error_free(err);
            return false;
        }
        return r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME;
    }

private:
    Result<std::vector<ElementPtr>> find(Element& root, TreeScope scope, const Condition& c, std::size_t limit) {
        auto* a = as_atspi(root);
        if (!a) return fail("not an element of this desktop", std::string(errc::invalid_argument));
        Guard g(ctx_->mu);
        ctx_->drain();
        const int s = static_cast<int>(scope);
        const bool self = s & static_cast<int>(TreeScope::element);
        const int depth = (s & static_cast<int>(TreeScope::descendants)) ? -1
                          : (s & static_cast<int>(TreeScope::children)) ? 1
                                                                        : 0;
        std::vector<ElementPtr> out;
        std::size_t visited = 0;
        if (auto ok = find_in(ctx_, a->acc(), self, depth, c, out, limit, visited); !ok)
            return std::unexpected(ok.error());
        return out;
    }

    Result<std::vector<ElementPtr>> cached_each(const std::vector<ElementPtr>& found, const CacheRequest& r) {
        std::vector<ElementPtr> out;
        for (auto& f : found) {
            auto* a = as_atspi(*f);
            auto c = build_cache(ctx_, *a, r, TreeScope::element, Condition::true_condition());
            if (!c) return std::unexpected(c.error());
            out.push_back(*c);
        }
        return out;
    }

    std::shared_ptr<AtspiContext> ctx_;
    WindowLookup windows_;
};

class AtspiFactory final : public AutomationFactory {
public:
    AtspiFactory(std::shared_ptr<AtspiContext> ctx, WindowLookup windows)
        : ctx_(std::move(ctx)), windows_(std::move(windows)) {}
    Result<std::shared_ptr<Automation>> create_automation(const AutomationOptions& o) override {
        {
            Guard g(ctx_->mu);
            // Every call on the accessibility bus waits at most this long,
            // so a hung program cannot stall the caller.
            ctx_->set_timeout(o.transaction_timeout.value_or(std::chrono::milliseconds(20000)));
        }
        return std::shared_ptr<Automation>(std::make_shared<AtspiClient>(ctx_, windows_));
    }

private:
    std::shared_ptr<AtspiContext> ctx_;
    WindowLookup windows_;
};

}  // namespace

namespace {

// The desktop's own switch of accessibility, which toolkits read as they
// start and which stays across logins (the bus's switch alone is forgotten
// when the session's accessibility bus starts again): switched on once.
void switch_accessibility_on_for_good() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return;
    if (g_settings_schema_has_key(schema, "toolkit-accessibility")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        if (!g_settings_get_boolean(settings, "toolkit-accessibility")) {
            g_settings_set_boolean(settings, "toolkit-accessibility", TRUE);
            g_settings_sync();
        }
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
}

}  // namespace

Result<std::shared_ptr<AtspiContext>> open_atspi() {
    // Programs build their trees for assistive technology only while the
    // session's accessibility is switched on.
    switch_accessibility_on_for_good();
    GError* e = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e)) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &e);
        if (r) g_variant_unref(r);
        g_object_unref(bus);
    }
    if (e) {
        std::string m = e->message ? e->message : "";
        g_error_free(e);
        return fail("no accessibility bus on this session: " + m, std::string(errc::unavailable));
    }
    auto ctx = std::make_shared<AtspiContext>();
    Guard g(ctx->mu);
    const int rc = atspi_init();
    if (rc != 0 && rc != 1) return fail("AT-SPI could not start", std::string(errc::unavailable));
    ctx->set_timeout(std::chrono::milliseconds(3000));
    AtspiAccessible* desk = atspi_get_desktop(0);
    if (!desk) return fail("the accessibility registry does not answer", std::string(errc::unavailable));
    g_object_unref(desk);
    // Listening makes the programs send their change notices (they send
    // none while nobody listens); without them every read is made afresh.
    ctx->listener = atspi_event_listener_new(
        [](AtspiEvent* ev, void* data) {
            static_cast<AtspiContext*>(data)->note_change(*ev);
            g_boxed_free(ATSPI_TYPE_EVENT, ev);
        },
        ctx.get(), nullptr);
    GError* le = nullptr;
    if (ctx->listener && !atspi_event_listener_register(ctx->listener, "object:", &le)) {
        g_object_unref(ctx->listener);
        ctx->listener = nullptr;
    }
    if (le) g_error_free(le);
    return ctx;
}

std::shared_ptr<AutomationFactory> make_atspi_automation(std::shared_ptr<AtspiContext> ctx, WindowLookup windows) {
    return std::make_shared<AtspiFactory>(std::move(ctx), std::move(windows));
}

}  // namespace tarnwick::platform::linux_backend
