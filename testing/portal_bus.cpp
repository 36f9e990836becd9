#include "testing/portal_bus.h"

#include <sys/wait.h>
#include <unistd.h>

#include "testing/build_paths.h"
#include "testing/eventually.h"

namespace tarnwick::testing {

PortalBus::PortalBus() {
    dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus_);
    bus_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(dbus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
}

PortalBus::~PortalBus() {
    if (portal_pid_ > 0) {
        close(portal_in_);  // the fake ends with its input
        int status = 0;
        waitpid(portal_pid_, &status, 0);
        g_spawn_close_pid(portal_pid_);
    }
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_test_dbus_down(dbus_);
    g_object_unref(dbus_);
}

std::string PortalBus::address() const { return g_test_dbus_get_bus_address(dbus_); }

bool PortalBus::start_portal(const char* mode, const char* devices) {
    if (!bus_) return false;
    const std::string script = in_tree("testing/fake_portal.py");
    gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(script.c_str()),
                     const_cast<gchar*>(mode), const_cast<gchar*>(devices), nullptr};
    gchar** envp = g_get_environ();
    envp = g_environ_setenv(envp, "DBUS_SESSION_BUS_ADDRESS", g_test_dbus_get_bus_address(dbus_), TRUE);
    const bool spawned = g_spawn_async_with_pipes(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                                  &portal_pid_, &portal_in_, nullptr, nullptr, nullptr);
    g_strfreev(envp);
    if (!spawned) return false;
    return eventually([&] {
        GVariant* v = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (v) {
            g_variant_get(v, "(b)", &owned);
            g_variant_unref(v);
        }
        return owned == TRUE;
    });
}

std::string PortalBus::ask_portal(const char* method, GVariant* args) {
    GVariant* v = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              "org.tarnwick.FakePortal", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::string out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("(s)"))) {
        const gchar* s = nullptr;
        g_variant_get(v, "(&s)", &s);
        out = s;
    }
    if (v) g_variant_unref(v);
    return out;
}

void PortalBus::press(const std::string& id, bool down, const std::string& session) {
    ask_portal("Press", g_variant_new("(sbs)", id.c_str(), down, session.c_str()));
}

}  // namespace tarnwick::testing
