// Every element a program keeps in its accessibility cache, read in one
// call, and kept as a walk of its tree would keep it.
#include <atspi/atspi.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"

namespace tarnwick::platform::linux_backend {

// libatspi's own reader of an object reference (bus name and path) in a
// message: it hands out the one shared object of that reference.
extern "C" AtspiAccessible* _atspi_dbus_consume_accessible(DBusMessageIter* iter);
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

}  // namespace tarnwick::platform::linux_backend
