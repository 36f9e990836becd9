#include "platform/linux/desktop_notice.h"

#include <gio/gio.h>

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

Result<void> show_desktop_notice(GDBusConnection* bus, const std::string& summary, const std::string& body) {
    if (bus == nullptr) return fail("no session bus for a desktop notice", std::string(errc::unavailable));
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("tarnwick"));
    GError* e = nullptr;
    // Not sent through the program's own icon or actions: a notice to read,
    // kept by the server's own rule for how long (-1).
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Tarnwick", 0u, "", summary.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &e);
    if (!r) {
        std::string why = e ? e->message : "no answer";
        g_clear_error(&e);
        return fail("the desktop showed no notice: " + why, std::string(errc::unavailable));
    }
    g_variant_unref(r);
    return {};
}

Result<void> show_desktop_notice(const std::string& summary, const std::string& body) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
        std::string why = e ? e->message : "unknown error";
        g_clear_error(&e);
        return fail("no session bus for a desktop notice: " + why, std::string(errc::unavailable));
    }
    auto r = show_desktop_notice(bus, summary, body);
    g_object_unref(bus);
    return r;
}

}  // namespace tarnwick::platform::linux_backend
