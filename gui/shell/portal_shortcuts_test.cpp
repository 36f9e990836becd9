#include "gui/shell/portal_shortcuts.h"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/shell/shell_commands.h"
#include "testing/build_paths.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;

// A private session bus of the test's own, and on it (when asked) the fake
// portal in the mode given; both end with this object.
class PortalBus {
public:
    PortalBus() {
        dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(dbus_);
        GError* e = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(dbus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        EXPECT_NE(bus_, nullptr) << (e ? e->message : "");
        g_clear_error(&e);
        if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    ~PortalBus() {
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

    void start_portal(const char* mode) {
        const std::string script = testing::in_tree("testing/fake_shortcuts_portal.py");
        gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>(script.c_str()),
                         const_cast<gchar*>(mode), nullptr};
        gchar** envp = g_get_environ();
        envp = g_environ_setenv(envp, "DBUS_SESSION_BUS_ADDRESS", g_test_dbus_get_bus_address(dbus_), TRUE);
        GError* e = nullptr;
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                             &portal_pid_, &portal_in_, nullptr, nullptr, &e))
            << (e ? e->message : "");
        g_strfreev(envp);
        ASSERT_TRUE(testing::eventually([&] {
            GVariant* v = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                      nullptr);
            gboolean owned = FALSE;
            if (v) {
                g_variant_get(v, "(b)", &owned);
                g_variant_unref(v);
            }
            return owned == TRUE;
        })) << "the fake portal did not come up";
    }

    std::string ask_portal(const char* method, GVariant* args = nullptr) {
        GError* e = nullptr;
        GVariant* v = g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop",
                                                  "/org/freedesktop/portal/desktop", "org.tarnwick.FakePortal", method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
        EXPECT_NE(v, nullptr) << method << ": " << (e ? e->message : "");
        g_clear_error(&e);
        std::string out;
        if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("(s)"))) {
            const gchar* s = nullptr;
            g_variant_get(v, "(&s)", &s);
            out = s;
        }
        if (v) g_variant_unref(v);
        return out;
    }
    json calls() { return json::parse(ask_portal("Calls")); }
    void press(const std::string& id, bool down, const std::string& session = "") {
        ask_portal("Press", g_variant_new("(sbs)", id.c_str(), down, session.c_str()));
    }

    GDBusConnection* bus() const { return bus_; }

private:
    GTestDBus* dbus_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GPid portal_pid_ = 0;
    int portal_in_ = -1;
};

struct Heard {
    std::vector<std::pair<std::string, bool>> keys;
    PortalShortcuts::KeyEvent sink() {
        return [this](const std::string& id, bool down) { keys.emplace_back(id, down); };
    }
    // The signals come on this thread's main context.
    bool wait_for(std::size_t n) {
        return testing::eventually([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return keys.size() >= n;
        });
    }
};

TEST(PortalKeyCommand, EachShortcutRunsWhatItsKeyDoes) {
    struct Case {
        const char* id;
        bool down;
        std::optional<KeyCommand> want;
    };
    const std::vector<Case> cases{
        {"rewrite", true, KeyCommand::Rewrite}, {"rewrite", false, std::nullopt},
        {"edit", true, KeyCommand::Edit},       {"edit", false, std::nullopt},
        {"dictate", true, KeyCommand::DictatePress}, {"dictate", false, KeyCommand::DictateRelease},
        {"other", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(portal_key_command(c.id, c.down), c.want) << c.id << " " << c.down;
    // Every shortcut the program asks for runs something.
    for (const auto& s : portal_shortcuts()) EXPECT_TRUE(portal_key_command(s.id, true)) << s.id;
}

// The user said yes: the program names its desktop entry, makes a session,
// asks for its three shortcuts with their descriptions and preferred keys,
// and learns the keys the desktop gave (from the bind's answer, or from the
// session's list when the answer names none); then a shortcut's key going
// down and up reaches the program, for its own session only.
TEST(PortalShortcuts, AYesBindsTheThreeShortcutsAndTheirKeysReachTheProgram) {
    for (const char* mode : {"yes", "list"}) {
        SCOPED_TRACE(mode);
        PortalBus pb;
        ASSERT_TRUE(pb.bus());
        pb.start_portal(mode);
        Heard heard;
        PortalShortcuts portal(pb.bus(), heard.sink());
        ASSERT_TRUE(portal.available());
        // Nothing was asked of the desktop before the yes.
        EXPECT_EQ(pb.calls(), json::array());
        EXPECT_FALSE(portal.bound());

        auto got = portal.bind();
        ASSERT_TRUE(got) << got.error().to_string();
        const json given = json::parse(pb.ask_portal("Keys"));
        ASSERT_EQ(got->size(), portal_shortcuts().size());
        for (const auto& b : *got) EXPECT_EQ(b.keys, given.value(b.id, std::string("?"))) << b.id;
        EXPECT_EQ(portal.bound()->size(), got->size());

        const json c = pb.calls();
        ASSERT_GE(c.size(), 3u);
        EXPECT_EQ(c[0], json::array({"Register", kPortalAppId}));
        EXPECT_EQ(c[1][0], "CreateSession");
        EXPECT_EQ(c[1][1], json::array({"handle_token", "session_handle_token"}));
        EXPECT_EQ(c[2][0], "BindShortcuts");
        json asked = json::array();
        for (const auto& s : portal_shortcuts()) asked.push_back({s.id, s.description, s.preferred});
        EXPECT_EQ(c[2][1]["shortcuts"], asked);
        EXPECT_EQ(c.size() == 4 && c[3][0] == "ListShortcuts", std::string(mode) == "list");

        pb.press("dictate", true);
        pb.press("dictate", false);
        pb.press("rewrite", true);
        ASSERT_TRUE(heard.wait_for(3));
        const std::vector<std::pair<std::string, bool>> want{{"dictate", true}, {"dictate", false}, {"rewrite", true}};
        EXPECT_EQ(heard.keys, want);

        // Another session's press is not ours.
        heard.keys.clear();
        pb.press("edit", true, "/org/freedesktop/portal/desktop/session/someone/else");
        pb.press("edit", true);
        ASSERT_TRUE(heard.wait_for(1));
        EXPECT_EQ(heard.keys, (std::vector<std::pair<std::string, bool>>{{"edit", true}}));
    }
}

// The user closed the desktop's dialog: the bind fails as a refusal, no
// keys are known, and the session made for it is closed again.
TEST(PortalShortcuts, ARefusalIsSaidAndBindsNothing) {
    PortalBus pb;
    ASSERT_TRUE(pb.bus());
    pb.start_portal("no");
    Heard heard;
    PortalShortcuts portal(pb.bus(), heard.sink());
    auto got = portal.bind();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is("refused")) << got.error().to_string();
    EXPECT_FALSE(portal.bound());
    EXPECT_EQ(json::parse(pb.ask_portal("Keys")), json::object());
    EXPECT_EQ(pb.calls().back(), json::array({"Close", pb.ask_portal("Session")}));
}

// A session without the portal: none is offered, and a bind says so.
TEST(PortalShortcuts, WithoutThePortalNothingIsOffered) {
    PortalBus pb;
    ASSERT_TRUE(pb.bus());
    PortalShortcuts portal(pb.bus(), [](const std::string&, bool) {});
    EXPECT_FALSE(portal.available());
    auto got = portal.bind();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is("unavailable")) << got.error().to_string();
}

// The Inline rewrite page's two commands on a KDE Wayland session: the offer
// names the keys the program will ask for and binds nothing; the user's yes
// binds them, answers the keys the desktop gave, and is kept for the next
// start; a no in the desktop's window is answered as a refusal and keeps no
// yes; without the portal the offer says it is absent.
TEST(PortalShortcuts, ThePagesOfferBindsOnlyOnTheUsersYes) {
    struct Case {
        const char* mode;  // of the fake portal; none: no portal
        bool made;
    };
    for (const Case& c : {Case{"yes", true}, Case{"no", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.mode ? c.mode : "no portal");
        testing::ScopedEnv env;
        env.set("WAYLAND_DISPLAY", "wayland-0");
        env.set("XDG_CURRENT_DESKTOP", "KDE");
        env.set("SWAYSOCK", std::nullopt);
        testing::TempDir dir;
        PortalBus pb;
        ASSERT_TRUE(pb.bus());
        if (c.mode) pb.start_portal(c.mode);
        Heard heard;
        auto portal = std::make_shared<PortalShortcuts>(pb.bus(), heard.sink());
        CommandTable table;
        ShellCommandDeps d;
        d.data_dir = [&dir] { return dir.path(); };
        d.portal = portal;
        register_shell_commands(table, d);
        const auto call = [&table](const std::string& name) {
            CommandContext ctx{name, "settings", nullptr};
            return (*table.find(name))(json::object(), ctx);
        };

        auto offer = call("desktop_shortcuts_offer");
        ASSERT_TRUE(offer) << offer.error().to_string();
        if (!c.mode) {
            EXPECT_EQ(*offer, (json{{"desktop", "kde"}, {"portal", "absent"}}));
            continue;
        }
        json asked = json::array();
        for (const auto& s : portal_shortcuts()) asked.push_back({{"keys", s.readable}, {"option", s.option}});
        EXPECT_EQ(*offer, (json{{"desktop", "portal"}, {"keys", asked}, {"made", false}}));
        EXPECT_EQ(pb.calls(), json::array());  // nothing asked of the desktop before the yes

        auto made = call("desktop_shortcuts_make");
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_EQ(std::filesystem::exists(portal_yes_file(dir.path())), c.made);
        if (!c.made) {
            EXPECT_EQ(*made, (json{{"made", false}, {"refused", true}}));
            EXPECT_EQ((*call("desktop_shortcuts_offer"))["made"], false);
            continue;
        }
        const json given = json::parse(pb.ask_portal("Keys"));
        json want = json::array();
        for (const auto& s : portal_shortcuts()) want.push_back({{"keys", given.at(s.id)}, {"option", s.option}});
        EXPECT_EQ(*made, (json{{"made", true}, {"keys", want}}));
        EXPECT_EQ(*call("desktop_shortcuts_offer"), (json{{"desktop", "portal"}, {"keys", want}, {"made", true}}));
        pb.press("rewrite", true);
        ASSERT_TRUE(heard.wait_for(1));
        EXPECT_EQ(heard.keys.front(), std::make_pair(std::string("rewrite"), true));
    }
}

}  // namespace
}  // namespace tarnwick::gui
