// What one element of the accessibility tree is, read through libatspi: its
// role, name, states and interfaces, its text and value, the name the
// automation interface gives it, and each of its properties and
// capabilities.
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/extents_scale.h"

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
            // As a number: a newer AT-SPI may send states past this enum.
            const auto s = static_cast<unsigned>(g_array_index(arr, AtspiStateType, i));
            if (s < 64) out |= (std::uint64_t{1} << s);
        }
        g_array_free(arr, TRUE);
    }
    g_object_unref(ss);
    return out;
}

namespace {

unsigned iface_bit(std::string_view s) {
    if (s == "org.a11y.atspi.Text" || s == "Text") return if_text;
    if (s == "org.a11y.atspi.EditableText" || s == "EditableText") return if_editable;
    if (s == "org.a11y.atspi.Value" || s == "Value") return if_value;
    if (s == "org.a11y.atspi.Action" || s == "Action") return if_action;
    if (s == "org.a11y.atspi.Component" || s == "Component") return if_component;
    if (s == "org.a11y.atspi.Document" || s == "Document") return if_document;
    if (s == "org.a11y.atspi.Collection" || s == "Collection") return if_collection;
    return 0;
}

// The interfaces in one call to the program. libatspi's list asks the
// program again for each interface it knows of when it keeps none of the
// program's answers (as for Qt's programs): about a dozen round trips per
// element to a program that answers on its GUI thread. None when the
// program does not know the call.
std::optional<unsigned> ifaces_in_one_call(AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    if (!obj || !obj->app || !obj->app->bus_name || !obj->path) return std::nullopt;
    DBusConnection* conn = connection_of(a);
    if (!conn) return std::nullopt;
    DBusMessage* m =
        dbus_message_new_method_call(obj->app->bus_name, obj->path, "org.a11y.atspi.Accessible", "GetInterfaces");
    if (!m) return std::nullopt;
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, call_timeout_ms.load(std::memory_order_relaxed), &err);
    dbus_message_unref(m);
    if (!reply) {
        const std::string name = err.name ? err.name : "";
        dbus_error_free(&err);
        // An element gone or a program too slow has no interfaces to tell,
        // as libatspi's list would say; asking again per interface would
        // only wait once more for each.
        if (name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_UNKNOWN_INTERFACE) return std::nullopt;
        return 0u;
    }
    if (std::string_view(dbus_message_get_signature(reply)) != "as") {
        dbus_message_unref(reply);
        return std::nullopt;
    }
    unsigned out = 0;
    DBusMessageIter it, arr;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&arr, &s);
        if (s) out |= iface_bit(s);
        dbus_message_iter_next(&arr);
    }
    dbus_message_unref(reply);
    return out;
}

unsigned ifaces_of(AtspiAccessible* a) {
    if (auto one = ifaces_in_one_call(a)) return *one;
    unsigned out = 0;
    GArray* arr = atspi_accessible_get_interfaces(a);
    if (!arr) return out;
    for (guint i = 0; i < arr->len; ++i) {
        gchar* n = g_array_index(arr, gchar*, i);
        out |= iface_bit(n ? n : "");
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


bool has_value_interface(const Info& i) {
    if (is_password(i)) return true;  // present, but its value is never read
    if (i.ifaces & if_editable) return true;
    if (i.role == ATSPI_ROLE_ENTRY || i.role == ATSPI_ROLE_COMBO_BOX || i.role == ATSPI_ROLE_SPIN_BUTTON)
        return (i.ifaces & (if_text | if_value)) != 0;
    if (i.ifaces & if_value) return true;
    return is_document_role(i.role) && (i.ifaces & if_document);
}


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
    if (const auto* kept = ctx->known.find(key); kept && kept->text) {
        // A page fills in its field as it loads and may send no notice of
        // it (Firefox): an empty text kept for the focused field, the one
        // the user acts on, is asked again rather than believed.
        const bool focused_empty = kept->text->empty() && kept->info && kept->info->has(ATSPI_STATE_FOCUSED) &&
                                   kept->info->has(ATSPI_STATE_EDITABLE);
        if (!focused_empty) return *kept->text;
    }
    const std::uint64_t before = ctx->drops();
    std::string s = whole_text(a, e, offers_text);
    if (!*e) ctx->keep(key, before, [&](AtspiContext::Known& k) { k.text = s; });
    return s;
}


// The Value interface's value: the text of an editable field, the number of
// a range control, the address of a web document.
Result<std::string> read_value(AtspiAccessible* a, const Info& i, AtspiContext* ctx) {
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
    // Embedded children (a paragraph's links) stand in the text as U+FFFC:
    // their text goes in their place, so the paragraph reads whole. What
    // cannot be read so (an object without text) is left out.
    if (auto whole = text_with_embedded(ctx, a, s)) s = std::move(*whole);
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = text::next_code_point(s, pos);
        if (c != 0xFFFC) text::append_utf8(out, c);
    }
    return std::string(text::truncate_chars(out, 16000));
}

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
        case ElementProperty::max_length: {
            // Chromium names a field's maxlength among its attributes.
            const std::string m = attribute(a, "maxlength");
            if (m.empty() || m.size() > 9 || m.find_first_not_of("0123456789") != std::string::npos) return PropertyValue();
            return PropertyValue(static_cast<std::int32_t>(std::stol(m)));
        }
    }
    return fail("unknown property", std::string(errc::not_supported));
}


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


std::string bus_of(AtspiAccessible* a) {
    auto* obj = reinterpret_cast<AtspiObject*>(a);
    return obj->app && obj->app->bus_name ? obj->app->bus_name : "";
}

}  // namespace tarnwick::platform::linux_backend
