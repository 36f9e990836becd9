#include "gui/account/auth_local.h"

#include <map>

#include <gtest/gtest.h>

#include "testing/fake_account_service.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeAccountService;
using tarnwick::testing::FakeDaemon;

struct AuthLocalHost : HostServices {
    std::vector<std::string> events;
    void emit(const std::string& e, const json& p, const std::optional<std::string>&) override {
        events.push_back(e + " " + p.dump());
    }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
};

struct MemoryStore : platform::CredentialStore {
    std::map<std::string, std::string> entries;
    Result<void> write(const platform::Credential& c) override {
        entries[c.target] = c.secret;
        return {};
    }
    Result<platform::Credential> read(std::string_view target) override {
        auto it = entries.find(std::string(target));
        if (it == entries.end()) return fail("no such credential", "not_found");
        return platform::Credential{it->first, "", it->second, ""};
    }
    Result<void> remove(std::string_view target) override {
        if (entries.erase(std::string(target)) == 0) return fail("no such credential", "not_found");
        return {};
    }
};

struct AuthLocalRig {
    tarnwick::testing::TempDir tmp;
    FakeAccountService account;
    FakeDaemon app;  // the application address
    AuthLocalHost host;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(true);
    bool onboarded = true;
    int signed_out_ui = 0;
    std::string app_base;
    std::vector<std::function<void()>> background;
    std::vector<bool> own_listener;
    CommandTable table;

    AuthLocalRig() {
        app_base = "http://127.0.0.1:" + std::to_string(app.port());
        for (const char* e : kSessionEntries) store->entries[credential_target(e)] = "old";
        register_auth_commands(table, deps());
    }
    auth::AuthSettings settings() const {
        auth::AuthSettings s;
        s.session_file = tmp.path() / "session.json";
        s.account_service_base = account.base_url();
        s.sleep = [](std::chrono::milliseconds) {};
        return s;
    }
    AuthDeps deps() {
        AuthDeps d;
        d.auth_settings = [this] { return settings(); };
        d.app_base = [this] { return app_base; };
        d.credentials = [this] { return store; };
        d.signed_in = signed_in;
        d.onboarding_complete = [this] { return onboarded; };
        d.apply_signed_out_state = [this] { ++signed_out_ui; };
        d.spawn = [this](std::function<void()> f) { background.push_back(std::move(f)); };
        d.auth_changed = [this](bool signed_in) { own_listener.push_back(signed_in); };
        return d;
    }
    void save(const std::string& access_token, std::int64_t expires_at, std::string user_id = "u-1") {
        auth::Session s;
        s.access_token = access_token;
        s.refresh_token = "session-token";
        s.expires_at = expires_at;
        s.user_id = std::move(user_id);
        s.email = "ann@example.com";
        ASSERT_TRUE(auth::save_session(s, settings().session_file));
    }
    Result<json> run(const std::string& name) {
        CommandContext c{name, "settings", &host};
        return (*table.find(name))(json::object(), c);
    }
};

constexpr std::int64_t kFarFuture = 4102444800;
const json kSignedOut = {{"signed_in", false}, {"email", nullptr}, {"name", nullptr}, {"user_id", nullptr}};

TEST(AuthLocal, SignOutForgetsTheSessionThenRevokesIt) {
    AuthLocalRig rig;
    rig.save("acc", kFarFuture);
    FakeDaemon service;
    rig.account.set_mode(FakeAccountService::Mode::Ok);
    EXPECT_EQ(rig.run("auth_sign_out").value(), nullptr);
    EXPECT_FALSE(fs::exists(rig.settings().session_file));
    EXPECT_TRUE(rig.store->entries.empty()) << "all four credential entries are gone";
    EXPECT_FALSE(rig.signed_in->load());
    EXPECT_EQ(rig.host.events, std::vector<std::string>{R"(auth-changed {"signed_in":false})"});
    EXPECT_EQ(rig.own_listener, std::vector<bool>{false}) << "the program's own listeners hear it too";
    EXPECT_EQ(rig.signed_out_ui, 1);
    ASSERT_EQ(rig.background.size(), 1u) << "the revocation runs after the answer";

    // The revocation: the old session token as bearer, an empty object as body.
    service.on("/api/auth/sign-out", DaemonReply{401, "{}"});
    AuthDeps d = rig.deps();
    d.auth_settings = [&] {
        auto s = rig.settings();
        s.account_service_base = "http://127.0.0.1:" + std::to_string(service.port());
        return s;
    };
    revoke_remote_session(d, "session-token");
    auto sent = service.requests_to("/api/auth/sign-out");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer session-token");
    EXPECT_EQ(json::parse(sent[0].body), json::object());
}

TEST(AuthLocal, SignOutWithoutASessionStillWipesAndRevokesNothing) {
    AuthLocalRig rig;
    rig.onboarded = false;
    EXPECT_EQ(rig.run("auth_sign_out").value(), nullptr);
    EXPECT_TRUE(rig.store->entries.empty());
    EXPECT_EQ(rig.host.events, std::vector<std::string>{R"(auth-changed {"signed_in":false})"});
    EXPECT_EQ(rig.signed_out_ui, 0) << "before onboarding ends the windows stay as they are";
    EXPECT_TRUE(rig.background.empty());
}

TEST(AuthLocal, StatusAsksTheServiceWithTheAccessToken) {
    struct Case {
        const char* name;
        DaemonReply reply;
        json expected;
    };
    const Case cases[] = {
        {"name trimmed", {200, R"({"name":"  Ann Lee ","email":"ann@work.example"})"},
         {{"signed_in", true}, {"email", "ann@work.example"}, {"name", "Ann Lee"}, {"user_id", "u-1"}}},
        {"blank name, session e-mail", {200, R"({"name":"   "})"},
         {{"signed_in", true}, {"email", "ann@example.com"}, {"name", nullptr}, {"user_id", "u-1"}}},
        {"service error: local form", {500, R"({"error":"x"})"},
         {{"signed_in", true}, {"email", "ann@example.com"}, {"name", nullptr}, {"user_id", "u-1"}}},
    };
    for (const auto& c : cases) {
        AuthLocalRig rig;
        rig.save("acc", kFarFuture);
        rig.app.on(kAccountStatusPath, c.reply);
        EXPECT_EQ(rig.run("auth_status").value(), c.expected) << c.name;
        auto sent = rig.app.requests_to(kAccountStatusPath);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer acc") << c.name;
    }

    AuthLocalRig broken;
    broken.save("acc", kFarFuture);
    broken.app.on(kAccountStatusPath, DaemonReply{200, "not json"});
    EXPECT_FALSE(broken.run("auth_status"));

    AuthLocalRig down;
    down.save("acc", kFarFuture);
    down.app_base = tarnwick::testing::unreachable_base_url();
    auto r = down.run("auth_status");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kServiceUnreachable);

    AuthLocalRig none;
    EXPECT_EQ(none.run("auth_status").value(), kSignedOut);
    EXPECT_TRUE(none.app.requests_to(kAccountStatusPath).empty());
    EXPECT_EQ(none.account.request_count(), 0u);
}

TEST(AuthLocal, ARefusedSessionIsWipedUnlessItWasNeverMinted) {
    AuthLocalRig rig;
    rig.save("old-access", 0);
    rig.account.set_mode(FakeAccountService::Mode::Unauthorized);
    EXPECT_EQ(rig.run("auth_status").value(), kSignedOut);
    EXPECT_FALSE(fs::exists(rig.settings().session_file));
    EXPECT_EQ(rig.host.events, std::vector<std::string>{R"(auth-changed {"signed_in":false})"});

    AuthLocalRig fresh;
    fresh.save("", 0);
    fresh.account.set_mode(FakeAccountService::Mode::Forbidden);
    EXPECT_EQ(fresh.run("auth_status").value(),
              json({{"signed_in", true}, {"email", "ann@example.com"}, {"name", nullptr}, {"user_id", "u-1"}}));
    EXPECT_TRUE(fs::exists(fresh.settings().session_file)) << "the verdict waits for the first mint";
    EXPECT_TRUE(fresh.host.events.empty());
}

}  // namespace
}  // namespace tarnwick::gui::account
