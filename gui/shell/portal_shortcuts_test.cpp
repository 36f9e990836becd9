#include "gui/shell/portal_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/shell/shell_commands.h"
#include "testing/eventually.h"
#include "testing/portal_bus.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

using nlohmann::json;

using testing::PortalBus;

TEST(PortalShortcuts, TheAppIdIsOneThePortalsTakeAndNamesTheDesktopEntry) {
    EXPECT_TRUE(g_application_id_is_valid(platform::kAppId));
    EXPECT_NE(std::string(platform::kAppId).find('.'), std::string::npos);
    EXPECT_EQ(std::string(platform::kAppId) + ".desktop", platform::kDesktopEntryName);
}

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
        ASSERT_TRUE(pb.start_portal(mode));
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
        EXPECT_EQ(c[0], json::array({"Register", platform::kAppId}));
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
    ASSERT_TRUE(pb.start_portal("no"));
    Heard heard;
    PortalShortcuts portal(pb.bus(), heard.sink());
    auto got = portal.bind();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is("refused")) << got.error().to_string();
    EXPECT_FALSE(portal.bound());
    EXPECT_EQ(json::parse(pb.ask_portal("Keys")), json::object());
    EXPECT_EQ(pb.calls().back(), json::array({"Close", pb.ask_portal("Session")}));
}

// The desktop answers the bind as done but binds none of the shortcuts (KDE's
// portal with a program it knows by no app id): no key would reach the
// program, so the bind fails in words, knows no keys, and closes the session
// made for it; the page's yes is not kept.
TEST(PortalShortcuts, ABindThatBindsNothingIsSaidAndKeepsNoYes) {
    PortalBus pb;
    ASSERT_TRUE(pb.bus());
    ASSERT_TRUE(pb.start_portal("unbound"));
    Heard heard;
    auto portal = std::make_shared<PortalShortcuts>(pb.bus(), heard.sink());
    auto got = portal->bind();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is("unbound")) << got.error().to_string();
    EXPECT_NE(got.error().message().find("tarnwick --rewrite"), std::string::npos) << got.error().message();
    EXPECT_FALSE(portal->bound());
    EXPECT_EQ(pb.calls().back(), json::array({"Close", pb.ask_portal("Session")}));

    testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "wayland-0");
    env.set("XDG_CURRENT_DESKTOP", "KDE");
    env.set("SWAYSOCK", std::nullopt);
    testing::TempDir dir;
    CommandTable table;
    ShellCommandDeps d;
    d.data_dir = [&dir] { return dir.path(); };
    d.portal = portal;
    register_shell_commands(table, d);
    CommandContext ctx{"desktop_shortcuts_make", "settings", nullptr};
    auto made = (*table.find("desktop_shortcuts_make"))(json::object(), ctx);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is("unbound")) << made.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(portal_yes_file(dir.path())));
}

// The desktop ends the session: the program hears it, knows no keys, takes
// no key of the dead session, and the next bind asks for a new session.
TEST(PortalShortcuts, ASessionTheDesktopEndsLeavesNoKeysAndTheNextBindAsksAgain) {
    PortalBus pb;
    ASSERT_TRUE(pb.bus());
    ASSERT_TRUE(pb.start_portal("yes"));
    Heard heard;
    PortalShortcuts portal(pb.bus(), heard.sink());
    int closed = 0;
    portal.on_closed([&closed] { ++closed; });
    ASSERT_TRUE(portal.bind());
    const std::string first = pb.ask_portal("Session");
    pb.ask_portal("EndSession", g_variant_new("(s)", first.c_str()));
    ASSERT_TRUE(testing::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return closed == 1;
    }));
    EXPECT_FALSE(portal.bound());
    pb.press("rewrite", true, first);
    pb.press("edit", true, "/org/freedesktop/portal/desktop/session/someone/else");
    pb.ask_portal("Calls");  // the presses have gone out before this answer
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(heard.keys.empty());

    ASSERT_TRUE(portal.bind());
    const json c = pb.calls();
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const json& x) { return x[0] == "CreateSession"; }), 2);
    EXPECT_NE(pb.ask_portal("Session"), first);
    EXPECT_TRUE(portal.bound());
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
        if (c.mode) {
            ASSERT_TRUE(pb.start_portal(c.mode));
        }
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

// The typing the desktop does for the program: offered only on a Wayland
// session whose portal has a keyboard to give, and the user's yes is kept
// (and taken back) where the daemon looks for it.
TEST(DesktopTyping, TheOfferKeepsTheUsersYesWhereTheDaemonLooks) {
    testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "wayland-0");
    env.set("XDG_CURRENT_DESKTOP", "GNOME");
    env.set("SWAYSOCK", std::nullopt);
    testing::TempDir dir;
    for (const bool offered : {false, true}) {
        SCOPED_TRACE(offered);
        CommandTable table;
        ShellCommandDeps d;
        d.data_dir = [&dir] { return dir.path(); };
        d.desktop_typing_available = [offered] { return offered; };
        register_shell_commands(table, d);
        const auto call = [&table](const std::string& name, const json& args = json::object()) {
            CommandContext ctx{name, "settings", nullptr};
            return (*table.find(name))(args, ctx);
        };
        if (!offered) {
            EXPECT_EQ(*call("desktop_typing_offer"), json(nullptr));
            continue;
        }
        const auto yes = config::desktop_typing_yes_file(dir.path());
        EXPECT_EQ(*call("desktop_typing_offer"), (json{{"allowed", false}}));
        EXPECT_FALSE(call("desktop_typing_allow", json{{"allow", "yes"}}));
        EXPECT_FALSE(std::filesystem::exists(yes));
        EXPECT_EQ(*call("desktop_typing_allow", json{{"allow", true}}), (json{{"allowed", true}}));
        EXPECT_TRUE(std::filesystem::exists(yes));
        EXPECT_EQ(*call("desktop_typing_offer"), (json{{"allowed", true}}));
        EXPECT_EQ(*call("desktop_typing_allow", json{{"allow", false}}), (json{{"allowed", false}}));
        EXPECT_FALSE(std::filesystem::exists(yes));
    }
}

}  // namespace
}  // namespace tarnwick::gui
