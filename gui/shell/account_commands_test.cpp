#include "gui/shell/account_commands.h"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::gui {
namespace {

using nlohmann::json;

struct Recorder : HostServices {
    std::vector<std::string> calls;
    void emit(const std::string& e, const json&, const std::optional<std::string>&) override { calls.push_back(e); }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string& l) override { calls.push_back("hide " + l); }
    void quit(const std::string& r) override { calls.push_back("quit " + r); }
};

struct Fixture {
    CommandTable table;
    Recorder host;
    std::shared_ptr<auth::PendingSignInSlot> pending = std::make_shared<auth::PendingSignInSlot>();
    bool login_exists = true;
    std::optional<std::string> present_error, open_error;
    std::vector<std::string> presented, opened;
    std::string base = "https://account.example.com";
    std::optional<auth::Session> session;

    Fixture() {
        AccountCommandDeps d;
        d.pending = pending;
        d.window_exists = [this](const std::string& l) { return l == "login" && login_exists; };
        d.present_window = [this](const std::string& l) -> Result<void> {
            if (present_error) return fail(*present_error);
            presented.push_back(l);
            return {};
        };
        d.open_url = [this](const std::string& u) -> Result<void> {
            opened.push_back(u);
            if (open_error) return fail(*open_error);
            return {};
        };
        d.account_base = [this] { return base; };
        d.read_session = [this] { return session; };
        register_account_commands(table, std::move(d));
    }
    Result<json> call(const std::string& name) {
        CommandContext c{name, "login", &host};
        return (*table.find(name))(json::object(), c);
    }
};

TEST(AccountCommands, OpenLoginShowsAnExistingWindowOnly) {
    Fixture f;
    EXPECT_EQ(f.call("open_login").value(), nullptr);
    EXPECT_EQ(f.presented, std::vector<std::string>{"login"});

    f.present_error = "the main loop is gone";
    EXPECT_EQ(f.call("open_login").error().message(), "the main loop is gone");

    f.login_exists = false;
    EXPECT_EQ(f.call("open_login").error().message(), "login window not found");
}

TEST(AccountCommands, AuthStartOpensTheSignInPageWithTheStoredPair) {
    Fixture f;
    ASSERT_EQ(f.call("auth_start").value(), nullptr);
    ASSERT_EQ(f.opened.size(), 1u);
    static const std::regex shape(
        R"(https://account\.example\.com/desktop/start\?provider=google&challenge=([A-Za-z0-9_-]{43})&state=([A-Za-z0-9_-]{32}))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f.opened[0], m, shape)) << f.opened[0];
    const auto first = f.pending->current();
    ASSERT_TRUE(first);
    EXPECT_EQ(m[1].str(), auth::pkce_challenge(first->verifier));
    EXPECT_EQ(m[2].str(), first->state);

    // A second start replaces the pair even when the browser cannot be opened.
    f.open_error = "no browser";
    auto r = f.call("auth_start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no browser");
    ASSERT_TRUE(f.pending->current());
    EXPECT_NE(f.pending->current()->state, first->state);

    Fixture unconfigured;
    unconfigured.base.clear();
    auto e = unconfigured.call("auth_start");
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("account service is not configured"), std::string::npos);
    EXPECT_TRUE(unconfigured.opened.empty());
}

TEST(AccountCommands, LocalStatusComesFromTheStoredSessionAlone) {
    struct Case {
        const char* name;
        std::optional<auth::Session> session;
        json expected;
    };
    auth::Session full;
    full.user_id = "u-1";
    full.email = "ann@example.com";
    auth::Session no_id;
    no_id.email = "bob@example.com";
    auth::Session bare;
    bare.user_id = "u-2";
    const Case cases[] = {
        {"no session", std::nullopt, {{"signed_in", false}, {"email", nullptr}, {"name", nullptr}, {"user_id", nullptr}}},
        {"full", full, {{"signed_in", true}, {"email", "ann@example.com"}, {"name", nullptr}, {"user_id", "u-1"}}},
        {"empty user id", no_id, {{"signed_in", true}, {"email", "bob@example.com"}, {"name", nullptr}, {"user_id", nullptr}}},
        {"no e-mail", bare, {{"signed_in", true}, {"email", nullptr}, {"name", nullptr}, {"user_id", "u-2"}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.session = c.session;
        EXPECT_EQ(f.call("auth_status_local").value(), c.expected) << c.name;
    }
    EXPECT_EQ(auth_status_json(local_auth_status(full)).dump(),
              R"({"signed_in":true,"email":"ann@example.com","name":null,"user_id":"u-1"})");
}

}  // namespace
}  // namespace tarnwick::gui
