#include "platform/linux/desktop_notice.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tarnwick::platform::linux_backend {
namespace {

const char* kServer = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

struct Heard {
    std::string app, summary, body;
    int calls = 0;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* inv, gpointer data) {
    auto* h = static_cast<Heard*>(data);
    if (std::string(method) == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
        h->app = app;
        h->summary = summary;
        h->body = body;
        ++h->calls;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
}

// A notice goes to the desktop's notification server with the program's
// name, its summary and its text whole; with no server on the bus the
// caller hears an error (and keeps its in-app message).
TEST(DesktopNotice, GoesToTheNotificationServerAndFailsWithoutOne) {
    GTestDBus* dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus);
    GError* e = nullptr;
    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(dbus),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    ASSERT_NE(client, nullptr) << (e ? e->message : "");
    const std::string body = "Dictation could not start. no transcription service is configured. Set "
                             "gateway_base_url in /home/u/.tarnwick/config.toml.";
    EXPECT_FALSE(show_desktop_notice(client, "Tarnwick", body).has_value());

    // The server on a connection of its own, served by a loop of its own.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* server = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(dbus),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    ASSERT_NE(server, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServer, nullptr);
    Heard heard;
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(server, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                &heard, nullptr, nullptr),
              0u);
    GVariant* owned = g_dbus_connection_call_sync(server, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
    g_main_context_pop_thread_default(ctx);
    std::atomic<bool> done{false};
    std::thread loop([&] {
        g_main_context_push_thread_default(ctx);
        while (!done) g_main_context_iteration(ctx, TRUE);
        g_main_context_pop_thread_default(ctx);
    });
    const auto shown = show_desktop_notice(client, "Tarnwick", body);
    done = true;
    g_main_context_wakeup(ctx);
    loop.join();
    EXPECT_TRUE(shown.has_value()) << shown.error().to_string();
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.app, "Tarnwick");
    EXPECT_EQ(heard.summary, "Tarnwick");
    EXPECT_EQ(heard.body, body);

    g_dbus_node_info_unref(info);
    g_object_unref(server);
    g_object_unref(client);
    g_main_context_unref(ctx);
    g_test_dbus_down(dbus);
    g_object_unref(dbus);
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
