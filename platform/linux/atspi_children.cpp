// The children of an element: in one call where its program answers it,
// else one by one, and as last read while its program reported no change to
// them; children of another program are noted as plugged into it.
#include <atspi/atspi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"

namespace tarnwick::platform::linux_backend {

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

}  // namespace tarnwick::platform::linux_backend
