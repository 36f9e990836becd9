#include "platform/linux/portal_keyboard.h"

#include <atomic>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/app_id.h"
#include "platform/errors.h"
#include "testing/eventually.h"
#include "testing/portal_bus.h"

namespace tarnwick::platform::linux_backend {
namespace {

using nlohmann::json;
using testing::PortalBus;

// The secret store as the keyboard sees it: targets to secrets.
class Tokens final : public CredentialStore {
public:
    Result<void> write(const Credential& c) override {
        kept[c.target] = c.secret;
        return {};
    }
    Result<Credential> read(std::string_view target) override {
        auto it = kept.find(std::string(target));
        if (it == kept.end()) return fail("none", std::string(errc::not_found));
        return Credential{it->first, "", it->second, ""};
    }
    Result<void> remove(std::string_view target) override {
        kept.erase(std::string(target));
        return {};
    }
    std::map<std::string, std::string> kept;
};

struct Keyboard {
    std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
    std::atomic<bool> yes{true};
    std::atomic<int> closed{0};
    Result<std::shared_ptr<Input>> open(PortalBus& pb) {
        PortalKeyboardOptions o;
        o.allowed = [this] { return yes.load(); };
        o.tokens = tokens;
        o.closed = [this] { closed.fetch_add(1); };
        o.bus_address = pb.address();
        return open_portal_keyboard(std::move(o));
    }
};

std::vector<KeyRecord> typed(std::u32string_view text) {
    std::vector<KeyRecord> out;
    for (char32_t c : text) {
        if (c == U'\n') {
            out.push_back(KeyRecord::press(Key::enter));
            out.push_back(KeyRecord::release(Key::enter));
            continue;
        }
        out.push_back(KeyRecord::character(c, false));
        out.push_back(KeyRecord::character(c, true));
    }
    return out;
}

json keysyms_of(std::initializer_list<int> syms) {
    json out = json::array();
    for (int s : syms) {
        out.push_back({s, true});
        out.push_back({s, false});
    }
    return out;
}

json remote_calls(PortalBus& pb) {
    json out = json::array();
    for (const auto& c : pb.calls())
        if (c[0].get<std::string>().starts_with("RemoteDesktop.") || c[0] == "Register") out.push_back(c);
    return out;
}

// Nothing is asked of the desktop before the user's yes; after it the
// program names its desktop entry, asks for the keyboard to persist, types
// every character (an accented one and a line break among them) as the
// desktop's keysyms, and keeps the desktop's restore token, which the next
// run hands back (and replaces with the one the desktop gives then).
TEST(PortalKeyboard, TypesOnlyAfterTheUsersYesAndKeepsTheDesktopsToken) {
    PortalBus pb;
    ASSERT_TRUE(pb.start_portal("yes"));
    Keyboard k;
    k.yes = false;
    {
        auto kb = k.open(pb);
        ASSERT_TRUE(kb) << kb.error().to_string();
        auto r = (*kb)->ready();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), errc::access_denied);
        EXPECT_FALSE((*kb)->send_input(typed(U"a")));
        EXPECT_EQ(pb.calls(), json::array());

        k.yes = true;
        auto sent = (*kb)->send_input(typed(U"Hé\n"));
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(*sent, 6u);
        EXPECT_EQ(json::parse(pb.ask_portal("Typed")), keysyms_of({0x48, 0xe9, 0xff0d}));
        const json c = remote_calls(pb);
        ASSERT_EQ(c.size(), 4u) << c.dump();
        EXPECT_EQ(c[0], json::array({"Register", kAppId}));
        EXPECT_EQ(c[1][0], "RemoteDesktop.CreateSession");
        EXPECT_EQ(c[2][1], (json{{"session", c[1][1]}, {"types", 1}, {"persist_mode", 2}, {"restore_token", ""}}));
        EXPECT_EQ(c[3], json::array({"RemoteDesktop.Start", c[1][1]}));
        EXPECT_EQ(k.tokens->kept.at(kRemoteDesktopTokenTarget), "token-1");
    }
    auto again = k.open(pb);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->ready());
    const json c = remote_calls(pb);
    EXPECT_EQ(c.back()[0], "RemoteDesktop.Start");
    EXPECT_EQ(c[c.size() - 2][1]["restore_token"], "token-1");
    EXPECT_EQ(k.tokens->kept.at(kRemoteDesktopTokenTarget), "token-2");
}

// The desktop ends the session: the program hears it, and the next use
// asks for a new session (with the kept token) instead of sending keys to
// the dead one.
TEST(PortalKeyboard, ASessionTheDesktopEndsIsGoneAndTheNextUseAsksAgain) {
    PortalBus pb;
    ASSERT_TRUE(pb.start_portal("yes"));
    Keyboard k;
    auto kb = k.open(pb);
    ASSERT_TRUE(kb);
    ASSERT_TRUE((*kb)->send_input(typed(U"a")));
    const std::string first = remote_calls(pb)[1][1];
    pb.ask_portal("EndSession", g_variant_new("(s)", first.c_str()));
    ASSERT_TRUE(testing::eventually([&] { return k.closed.load() == 1; }));

    auto sent = (*kb)->send_input(typed(U"b"));
    ASSERT_TRUE(sent) << sent.error().to_string();
    const json c = remote_calls(pb);
    ASSERT_EQ(c.size(), 7u) << c.dump();
    EXPECT_EQ(c[4][0], "RemoteDesktop.CreateSession");
    EXPECT_NE(c[4][1], first);
    EXPECT_EQ(c[5][1]["restore_token"], "token-1");
    EXPECT_EQ(json::parse(pb.ask_portal("Typed")), keysyms_of({'a', 'b'}));
}

// The user says no in the desktop's dialog: a refusal, the kept token goes,
// and the desktop is not asked again in this run.
TEST(PortalKeyboard, ANoInTheDesktopsDialogIsARefusalNotAskedAgain) {
    PortalBus pb;
    ASSERT_TRUE(pb.start_portal("no"));
    Keyboard k;
    k.tokens->kept[kRemoteDesktopTokenTarget] = "old";
    auto kb = k.open(pb);
    ASSERT_TRUE(kb);
    for (int i = 0; i < 2; ++i) {
        auto r = (*kb)->send_input(typed(U"a"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), errc::access_denied);
    }
    const json c = remote_calls(pb);
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const json& x) { return x[0] == "RemoteDesktop.Start"; }), 1);
    EXPECT_EQ(pb.calls().back()[0], "Close");
    EXPECT_FALSE(k.tokens->kept.contains(kRemoteDesktopTokenTarget));
    EXPECT_EQ(json::parse(pb.ask_portal("Typed")), json::array());
}

// No portal, or one without a keyboard to give: none is offered.
TEST(PortalKeyboard, WithoutAPortalKeyboardNoneIsOpened) {
    for (const char* devices : {"", "none"}) {
        SCOPED_TRACE(*devices ? devices : "no portal");
        PortalBus pb;
        if (*devices) {
            ASSERT_TRUE(pb.start_portal("yes", devices));
        }
        Keyboard k;
        auto kb = k.open(pb);
        ASSERT_FALSE(kb);
        EXPECT_EQ(kb.error().code(), errc::unavailable);
    }
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
