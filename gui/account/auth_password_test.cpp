#include "gui/account/auth_password.h"

#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/fake_account_service.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

struct AuthPasswordHost : HostServices {
    std::vector<std::string> events;
    void emit(const std::string& e, const json& p, const std::optional<std::string>&) override {
        events.push_back(e + " " + p.dump());
    }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
};

struct AuthPasswordMemoryStore : platform::CredentialStore {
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

struct AuthPasswordRig {
    tarnwick::testing::TempDir tmp;
    FakeDaemon service;  // the account service
    AuthPasswordHost host;
    std::shared_ptr<AuthPasswordMemoryStore> store = std::make_shared<AuthPasswordMemoryStore>();
    std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::function<void()>> background;
    int shown = 0;
    std::shared_ptr<auth::PendingEmailFlow> email_flow = std::make_shared<auth::PendingEmailFlow>();
    CommandTable table;
    std::string base;

    AuthPasswordRig() {
        base = "http://127.0.0.1:" + std::to_string(service.port());
        store->entries[credential_target("supabase-refresh-token-v2")] = "older";
        SignInDeps d;
        d.auth.auth_settings = [this] { return settings(); };
        d.auth.credentials = [this] { return store; };
        d.auth.signed_in = signed_in;
        d.auth.onboarding_complete = [] { return true; };
        d.auth.spawn = [this](std::function<void()> f) { background.push_back(std::move(f)); };
        d.app_data = [this] { return tmp.path() / "appdata"; };
        d.show_signed_in_ui = [this] { ++shown; };
        d.email_flow = email_flow;
        register_password_commands(table, std::move(d));
    }
    auth::AuthSettings settings() const {
        auth::AuthSettings s;
        s.session_file = tmp.path() / "session.json";
        s.account_service_base = base;
        s.sleep = [](std::chrono::milliseconds) {};
        return s;
    }
    Result<json> run(const std::string& name, const json& args) {
        CommandContext c{name, "login", &host};
        return (*table.find(name))(args, c);
    }
    std::optional<auth::Session> session() const { return auth::parse_session_json(settings().session_file); }
};

const json kCredentials = {{"email", "Ann@Example.com "}, {"password", "pw d"}};

TEST(AuthPassword, ASignInWithAUserRecordCompletesAtOnce) {
    AuthPasswordRig rig;
    rig.service.on("/api/auth/sign-in/email",
                   DaemonReply{200, R"({"user":{"id":"u-7","email":"ann@example.com"}})", "application/json", false,
                               {}, {{"set-auth-token", "sess-1"}}});
    EXPECT_EQ(rig.run("auth_password_sign_in", kCredentials).value(), json({{"needs_confirmation", false}}));
    auto sent = rig.service.requests_to("/api/auth/sign-in/email");
    ASSERT_EQ(sent.size(), 1u);
    // The credentials unchanged, and the link a confirmation e-mail would
    // carry back, with this sign-in's state.
    json body = json::parse(sent[0].body);
    EXPECT_TRUE(body.value("callbackURL", "").starts_with("tarnwick://auth?flow=email&state=")) << body.dump();
    body.erase("callbackURL");
    EXPECT_EQ(body, kCredentials) << "sent unchanged";

    auto s = rig.session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->refresh_token, "sess-1");
    EXPECT_EQ(s->user_id, "u-7");
    EXPECT_EQ(s->email, "ann@example.com");
    EXPECT_EQ(s->access_token, "");
    EXPECT_EQ(rig.store->entries, (std::map<std::string, std::string>{{credential_target("auth-session-token-v2"), "sess-1"}}))
        << "the token is kept and the older provider's entry dropped";
    EXPECT_TRUE(rig.signed_in->load());
    EXPECT_EQ(rig.host.events, std::vector<std::string>{R"(auth-changed {"signed_in":true})"});
    EXPECT_TRUE(fs::exists(rig.tmp.path() / "appdata" / "tarnwick" / "claim-acknowledged"));
    EXPECT_EQ(rig.shown, 1);
    EXPECT_EQ(rig.background.size(), 1u) << "the first access token is minted in the background";
}

TEST(AuthPassword, SignInRepliesAreSorted) {
    struct Case {
        const char* name;
        DaemonReply reply;
        std::optional<json> answer;
        std::string error;
    };
    const Case cases[] = {
        {"unconfirmed", {403, R"({"message":"verify first"})"}, json{{"needs_confirmation", true}}, ""},
        {"no token header", {200, R"({"user":{"id":"u"}})"}, std::nullopt,
         "Tarnwick received an invalid sign-in response. Please try again."},
        {"unusable token header", {200, R"({"user":{"id":"u"}})", "application/json", false, {}, {{"set-auth-token", "a\x7f"}}},
         std::nullopt, "Tarnwick received an invalid sign-in response. Please try again."},
        {"service failure", {503, "down"}, std::nullopt, kServiceUnavailable},
        {"599 is a service failure", {599, ""}, std::nullopt, kServiceUnavailable},
        {"600 is a rejection", {600, ""}, std::nullopt, "Invalid email or password."},
        {"message", {401, R"({"message":"Wrong password","error":"x"})"}, std::nullopt, "Wrong password"},
        {"empty message", {401, R"({"message":""})"}, std::nullopt, ""},
        {"message not a string", {401, R"({"message":3,"error":"e"})"}, std::nullopt, "Invalid email or password."},
        {"error only", {401, R"({"error":"locked"})"}, std::nullopt, "locked"},
        {"not JSON", {401, "<html>"}, std::nullopt, "Invalid email or password."},
    };
    for (const auto& c : cases) {
        AuthPasswordRig rig;
        rig.service.on("/api/auth/sign-in/email", c.reply);
        auto r = rig.run("auth_password_sign_in", kCredentials);
        if (c.answer) {
            EXPECT_EQ(r.value(), *c.answer) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
        EXPECT_FALSE(rig.session()) << c.name << ": nothing saved";
        EXPECT_FALSE(rig.signed_in->load()) << c.name;
    }

    AuthPasswordRig down;
    down.base = tarnwick::testing::unreachable_base_url();
    EXPECT_EQ(down.run("auth_password_sign_in", kCredentials).error().message(),
              "Tarnwick couldn't connect to the authentication service to sign in. Check your connection and try again.");
}

TEST(AuthPassword, SignUpTakesTheHeaderThenTheBodyToken) {
    struct Case {
        const char* name;
        DaemonReply reply;
        json answer;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"header wins", {200, R"({"token":"body-t","user":{"id":"u"}})", "application/json", false, {}, {{"set-auth-token", "head-t"}}},
         {{"signed_in", true}, {"needs_confirmation", false}}, "head-t"},
        {"body token", {200, R"({"token":"body-t","user":{"id":"u"}})", "application/json", false, {}, {{"set-auth-token", "x\x01"}}},
         {{"signed_in", true}, {"needs_confirmation", false}}, "body-t"},
        {"no token", {200, R"({"user":{"id":"u"}})"}, {{"signed_in", false}, {"needs_confirmation", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        AuthPasswordRig rig;
        rig.service.on("/api/auth/sign-up/email", c.reply);
        EXPECT_EQ(rig.run("auth_password_sign_up", kCredentials).value(), c.answer) << c.name;
        // Only a sign-up that waits for its e-mail opens the way for the
        // e-mailed link.
        // The link asked for carries the state the flow waits for.
        const auto sent = json::parse(rig.service.requests_to("/api/auth/sign-up/email").at(0).body);
        const std::string callback = sent.value("callbackURL", "");
        const std::string prefix = "tarnwick://auth?flow=email&state=";
        ASSERT_TRUE(callback.starts_with(prefix)) << sent.dump();
        EXPECT_FALSE(rig.email_flow->take("another")) << c.name;
        EXPECT_EQ(rig.email_flow->take(callback.substr(prefix.size())), !c.token.has_value()) << c.name;
        auto s = rig.session();
        EXPECT_EQ(s.has_value(), c.token.has_value()) << c.name;
        if (s && c.token) {
            EXPECT_EQ(s->refresh_token, *c.token) << c.name;
        }
    }
    AuthPasswordRig rig;
    rig.service.on("/api/auth/sign-up/email", DaemonReply{403, "{}"});
    EXPECT_EQ(rig.run("auth_password_sign_up", kCredentials).error().message(), "Sign-up failed. Please try again.");
    EXPECT_EQ(json::parse(rig.service.requests_to("/api/auth/sign-up/email")[0].body)["name"], "Ann");

    for (auto [email, name] : std::vector<std::pair<std::string, std::string>>{
             {"ann@example.com", "ann"}, {"ann", "ann"}, {"@example.com", ""}, {"a@b@c", "a"}})
        EXPECT_EQ(sign_up_name(email), name) << email;
}

TEST(AuthPassword, AReplyWithoutAUserIsActivatedFirst) {
    AuthPasswordRig rig;
    rig.service.on("/api/auth/sign-in/email", DaemonReply{200, "not json", "text/plain", false, {}, {{"set-auth-token", "sess-2"}}});
    rig.service.on("/api/auth/token",
                   DaemonReply{200, json{{"token", tarnwick::testing::make_token(R"({"sub":"u-9","exp":4102444800})")}}.dump()});
    ASSERT_TRUE(rig.run("auth_password_sign_in", kCredentials));
    auto s = rig.session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->user_id, "u-9");
    EXPECT_EQ(s->refresh_token, "sess-2");
    EXPECT_EQ(rig.service.requests_to("/api/auth/token")[0].header("authorization").value_or(""), "Bearer sess-2");
    EXPECT_TRUE(rig.background.empty()) << "a token valid for long needs no first mint";

    AuthPasswordRig refused;
    refused.service.on("/api/auth/sign-in/email", DaemonReply{200, "{}", "application/json", false, {}, {{"set-auth-token", "s"}}});
    refused.service.on("/api/auth/token", DaemonReply{401, "{}"});
    auto r = refused.run("auth_password_sign_in", kCredentials);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not activate session: ")) << r.error().message();
    EXPECT_FALSE(refused.session());
}

TEST(AuthPassword, ARefusedFirstMintSignsOutAgain) {
    AuthPasswordRig rig;
    rig.service.on("/api/auth/sign-in/email",
                   DaemonReply{200, R"({"user":{"id":"u-7"}})", "application/json", false, {}, {{"set-auth-token", "sess-1"}}});
    rig.service.on("/api/auth/token", DaemonReply{403, "{}"});
    ASSERT_TRUE(rig.run("auth_password_sign_in", kCredentials));
    ASSERT_EQ(rig.background.size(), 1u);
    rig.background[0]();
    EXPECT_FALSE(rig.session());
    EXPECT_FALSE(rig.signed_in->load());
    EXPECT_EQ(rig.host.events,
              (std::vector<std::string>{R"(auth-changed {"signed_in":true})",
                                        R"(auth-error "Sign-in could not be completed. Please try again.")",
                                        R"(auth-changed {"signed_in":false})"}));
}

TEST(AuthPassword, MailAndPasswordChangeRequests) {
    struct Case {
        const char* command;
        const char* path;
        DaemonReply reply;
        std::optional<std::string> error;  // nothing: null answer
    };
    const Case cases[] = {
        {"auth_resend_confirmation", "/api/auth/send-verification-email", {200, "not json"}, std::nullopt},
        {"auth_resend_confirmation", "/api/auth/send-verification-email", {429, "{}"},
         "Too many attempts. Please wait a minute and try again."},
        {"auth_resend_confirmation", "/api/auth/send-verification-email", {400, "{}"},
         "Tarnwick couldn't resend the confirmation email right now. Please try again."},
        {"auth_request_password_reset", "/api/auth/request-password-reset", {204, ""}, std::nullopt},
        {"auth_request_password_reset", "/api/auth/request-password-reset", {429, "{}"},
         "Too many attempts — please wait a minute and try again."},
        {"auth_request_password_reset", "/api/auth/request-password-reset", {503, "{}"}, kServiceUnavailable},
        {"auth_request_password_reset", "/api/auth/request-password-reset", {400, R"({"message":""})"}, ""},
    };
    for (const auto& c : cases) {
        AuthPasswordRig rig;
        rig.service.on(c.path, c.reply);
        auto r = rig.run(c.command, {{"email", "ann@example.com"}});
        if (c.error) {
            ASSERT_FALSE(r) << c.command << " " << c.reply.status;
            EXPECT_EQ(r.error().message(), *c.error) << c.command << " " << c.reply.status;
        } else {
            EXPECT_EQ(r.value(), nullptr) << c.command;
        }
        json body = json::parse(rig.service.requests_to(c.path)[0].body);
        // A resent confirmation asks for a link with a state of its own.
        if (std::string(c.path) == "/api/auth/send-verification-email") {
            EXPECT_TRUE(body.value("callbackURL", "").starts_with("tarnwick://auth?flow=email&state=")) << body.dump();
            body.erase("callbackURL");
        }
        EXPECT_EQ(body, json({{"email", "ann@example.com"}}));
    }

    AuthPasswordRig rig;
    const json change = {{"currentPassword", "old"}, {"newPassword", "1234567"}};
    EXPECT_EQ(rig.run("auth_change_password", change).error().message(), "New password must be at least 8 characters");
    const json longer = {{"currentPassword", "old"}, {"newPassword", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}};
    EXPECT_EQ(rig.run("auth_change_password", longer).error().message(),
              "Could not verify your session. Try signing in again.")
        << "four two-byte letters pass the length check";
    EXPECT_TRUE(rig.service.requests().empty());

    auth::Session s;
    s.refresh_token = "sess-1";
    s.user_id = "u";
    ASSERT_TRUE(auth::save_session(s, rig.settings().session_file));
    rig.service.on("/api/auth/change-password", DaemonReply{400, R"({"message":"Invalid PASSWORD given"})"});
    EXPECT_EQ(rig.run("auth_change_password", longer).error().message(), "current password is incorrect");
    auto sent = rig.service.requests_to("/api/auth/change-password");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer sess-1");
    EXPECT_EQ(json::parse(sent[0].body),
              json({{"currentPassword", "old"}, {"newPassword", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, {"revokeOtherSessions", false}}));
    rig.service.on("/api/auth/change-password", DaemonReply{400, R"({"message":"Password too common"})"});
    EXPECT_EQ(rig.run("auth_change_password", longer).error().message(), "Password too common");
    rig.service.on("/api/auth/change-password", DaemonReply{200, ""});
    EXPECT_EQ(rig.run("auth_change_password", longer).value(), nullptr);
}

}  // namespace
}  // namespace tarnwick::gui::account
