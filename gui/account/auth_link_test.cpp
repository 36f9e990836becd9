#include "gui/account/auth_link.h"
#include "gui/account/referral_claim.h"

#include <gtest/gtest.h>

#include "gui/shell/deep_link.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

struct Host : HostServices {
    std::vector<std::string> events;
    void emit(const std::string& e, const json& p, const std::optional<std::string>&) override {
        events.push_back(e + " " + p.dump());
    }
    void capture_paused_changed(bool, std::optional<long long>) override {}
    void open_settings(const std::optional<std::string>&) override {}
    void hide_window(const std::string&) override {}
    void quit(const std::string&) override {}
};

struct Rig {
    tarnwick::testing::TempDir tmp;
    FakeDaemon service;
    Host host;
    std::vector<std::function<void()>> background;
    int surfaced = 0;
    AuthLinkDeps deps;

    Rig() {
        deps.sign_in.auth.auth_settings = [this] {
            auth::AuthSettings s;
            s.session_file = tmp.path() / "session.json";
            s.account_service_base = "http://127.0.0.1:" + std::to_string(service.port());
            s.sleep = [](std::chrono::milliseconds) {};
            return s;
        };
        deps.sign_in.auth.signed_in = std::make_shared<std::atomic<bool>>(false);
        deps.sign_in.auth.spawn = [this](std::function<void()> f) { background.push_back(std::move(f)); };
        deps.pending = std::make_shared<auth::PendingSignInSlot>();
        deps.surface_app = [this] { ++surfaced; };
    }
    void run_background() {
        auto jobs = std::move(background);
        background.clear();
        for (auto& j : jobs) j();
    }
    std::optional<auth::Session> session() const {
        return auth::parse_session_json(tmp.path() / "session.json");
    }
};

TEST(AuthLink, TheQueryIsReadAsTheBrowserWroteIt) {
    EXPECT_EQ(parse_link_query("?code=a%2Fb&state=x+y&&=skip&flag&code2=%zz&bad=%ff"),
              (std::map<std::string, std::string>{
                  {"code", "a/b"}, {"state", "x+y"}, {"flag", ""}, {"code2", "%zz"}, {"bad", "%ff"}}));
    EXPECT_EQ(parse_link_query("#code=1&code=2"), (std::map<std::string, std::string>{{"code", "2"}}));
    EXPECT_TRUE(is_auth_link("tarnwick://auth?code=1"));
    EXPECT_FALSE(is_auth_link("tarnwick://referral?code=1"));
}

TEST(AuthLink, ReferralLinksGiveTheirCode) {
    const std::pair<const char*, std::optional<std::string>> links[] = {
        {"tarnwick://referral/?code=abcd2345", "abcd2345"}, {"tarnwick://referral?code=ABC", "ABC"},
        {"tarnwick://referral#code=WXYZ6789&x=1", "WXYZ6789"}, {"tarnwick://referralx?code=ABCD2345", ""},
        {"tarnwick://referral", ""}, {"tarnwick://referral?other=1", ""}, {"tarnwick://auth?code=1", std::nullopt},
    };
    for (const auto& [link, code] : links) EXPECT_EQ(referrals::referral_link_code(link), code) << link;
}

TEST(AuthLink, ABrowserAnswerMustMatchThePendingAttempt) {
    struct Case {
        const char* name;
        std::optional<auth::PendingSignIn> pending;
        std::string link;
        std::string event;
    };
    const Case cases[] = {
        {"service error", std::nullopt, "tarnwick://auth?error=access_denied&error_description=You%20cancelled",
         R"(auth-error "You cancelled")"},
        {"no attempt", std::nullopt, "tarnwick://auth?code=c1&state=s1", R"(auth-error "sign-in expired — please try again")"},
        {"wrong state", auth::PendingSignIn{"v1", "s1"}, "tarnwick://auth?code=c1&state=s2",
         R"(auth-error "sign-in state mismatch — please try again")"},
        {"no state", auth::PendingSignIn{"v1", "s1"}, "tarnwick://auth?code=c1",
         R"(auth-error "sign-in state mismatch — please try again")"},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.pending) rig.deps.pending->replace(*c.pending);
        handle_auth_link(rig.deps, &rig.host, c.link);
        EXPECT_EQ(rig.host.events, std::vector<std::string>{c.event}) << c.name;
        EXPECT_TRUE(rig.background.empty()) << c.name;
        if (c.pending) {
            EXPECT_FALSE(rig.deps.pending->current()) << c.name << ": a callback with a code uses the attempt up";
        }
    }
    Rig none;
    handle_auth_link(none.deps, &none.host, "tarnwick://auth?flow=email");
    EXPECT_TRUE(none.host.events.empty());
    EXPECT_EQ(none.surfaced, 1) << "an already-confirmed link only brings the program forward";
}

TEST(AuthLink, TheCodeIsTradedForTheSession) {
    Rig rig;
    std::vector<std::string> held;
    rig.deps.hold_invite = [&](const std::string& code) { held.push_back(code); };
    rig.deps.pending->replace({"verifier-1", "state-1"});
    rig.service.on("/api/auth/desktop/exchange", DaemonReply{200, R"({"token":"sess-9","user_id":"u-9","email":null})"});
    handle_auth_link(rig.deps, &rig.host, "tarnwick://auth?code=c%2B1&referral=abcd2345&state=state-1");
    EXPECT_EQ(held, std::vector<std::string>{"abcd2345"}) << "an invite on the callback is held first";
    EXPECT_EQ(rig.host.events, std::vector<std::string>{"auth-pending null"});
    EXPECT_FALSE(rig.deps.pending->current()) << "the attempt is used up";
    ASSERT_EQ(rig.background.size(), 1u);
    rig.run_background();
    auto sent = rig.service.requests_to("/api/auth/desktop/exchange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), json({{"code", "c+1"}, {"code_verifier", "verifier-1"}}));
    auto s = rig.session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->refresh_token, "sess-9");
    EXPECT_EQ(s->user_id, "u-9");
    EXPECT_EQ(rig.surfaced, 2) << "on the link, and again after the sign-in";
    EXPECT_EQ(rig.host.events.back(), R"(auth-changed {"signed_in":true})");

    // A confirmation link of an e-mail sign-in this program started sends
    // the code alone and leaves a browser attempt pending.
    Rig mail;
    mail.deps.sign_in.email_flow = std::make_shared<auth::PendingEmailFlow>();
    mail.deps.sign_in.email_flow->open("st8");
    mail.deps.pending->replace({"v", "s"});
    mail.service.on("/api/auth/desktop/exchange", DaemonReply{200, R"({"token":"t","user_id":"u"})"});
    handle_auth_link(mail.deps, &mail.host, "tarnwick://auth?code=c2&flow=email&state=st8");
    mail.run_background();
    EXPECT_EQ(json::parse(mail.service.requests_to("/api/auth/desktop/exchange")[0].body), json({{"code", "c2"}}));
    EXPECT_TRUE(mail.deps.pending->current());
}

TEST(AuthLink, AnEmailCodeIsTakenOnlyWhileThisProgramAwaitsOne) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    {
        auth::PendingEmailFlow flow(15min);
        EXPECT_FALSE(flow.take("s1", t0)) << "never opened";
        flow.open("s1", t0);
        EXPECT_FALSE(flow.take("s2", t0 + 1min)) << "another state";
        EXPECT_FALSE(flow.take("", t0 + 1min)) << "no state";
        EXPECT_FALSE(flow.take("s1x", t0 + 1min)) << "a longer state";
        EXPECT_TRUE(flow.take("s1", t0 + 14min)) << "a link of another state leaves the flow open";
        EXPECT_FALSE(flow.take("s1", t0 + 14min)) << "once only";
        flow.open("s1", t0);
        flow.open("s3", t0);
        EXPECT_FALSE(flow.take("s1", t0 + 1min)) << "a later start replaces the state";
        EXPECT_FALSE(flow.take("s3", t0 + 16min)) << "too old";
        EXPECT_FALSE(flow.take("s3", t0 + 1min)) << "an expired flow is closed";
        const auto a = auth::PendingEmailFlow::new_state(), b = auth::PendingEmailFlow::new_state();
        ASSERT_TRUE(a && b);
        EXPECT_NE(*a, *b);
        EXPECT_GE(a->size(), 32u);
    }
    // While the user awaits the confirmation of their own sign-up, the link
    // of another sign-in (someone else's code, with no state or another
    // one) never reaches the account service, and the user's own link
    // still signs them in.
    {
        Rig rig;
        rig.deps.sign_in.email_flow = std::make_shared<auth::PendingEmailFlow>();
        rig.deps.sign_in.email_flow->open("mine");
        rig.service.on("/api/auth/desktop/exchange", DaemonReply{200, R"({"token":"t","user_id":"u"})"});
        for (const char* link : {"tarnwick://auth?code=someone-elses&flow=email",
                                 "tarnwick://auth?code=someone-elses&flow=email&state=theirs",
                                 "tarnwick://auth?code=someone-elses&flow=email&state="}) {
            handle_auth_link(rig.deps, &rig.host, link);
            rig.run_background();
            EXPECT_TRUE(rig.service.requests_to("/api/auth/desktop/exchange").empty()) << link;
            EXPECT_FALSE(rig.session()) << link;
        }
        handle_auth_link(rig.deps, &rig.host, "tarnwick://auth?code=mine-code&flow=email&state=mine");
        rig.run_background();
        ASSERT_EQ(rig.service.requests_to("/api/auth/desktop/exchange").size(), 1u);
        EXPECT_EQ(json::parse(rig.service.requests_to("/api/auth/desktop/exchange")[0].body), json({{"code", "mine-code"}}));
    }
    // Links without a pending flow never reach the account service.
    for (bool with_flow_object : {false, true}) {
        Rig rig;
        if (with_flow_object) rig.deps.sign_in.email_flow = std::make_shared<auth::PendingEmailFlow>();
        rig.service.on("/api/auth/desktop/exchange", DaemonReply{200, R"({"token":"t","user_id":"u"})"});
        handle_auth_link(rig.deps, &rig.host, "tarnwick://auth?code=someone-elses&flow=email");
        rig.run_background();
        EXPECT_TRUE(rig.service.requests_to("/api/auth/desktop/exchange").empty());
        EXPECT_EQ(rig.host.events, std::vector<std::string>{R"(auth-error "sign-in expired — please try again")"});
        EXPECT_FALSE(rig.session());
    }
}

TEST(AuthLink, LinkValuesAreLoggedEscapedAndCut) {
    EXPECT_EQ(link_value_for_log("denied%0Aforged"), "denied%0Aforged");
    EXPECT_EQ(link_value_for_log("a\nINFO forged line\r\x01\\"), "a\\nINFO forged line\\r\\x01\\\\");
    const std::string big(60000, 'x');
    EXPECT_EQ(link_value_for_log(big), std::string(200, 'x') + "… (60000 bytes)");
    EXPECT_EQ(link_value_for_log("ééé", 3), "é… (6 bytes)") << "never half a character";
    EXPECT_EQ(deep_link_for_log("tarnwick://x\ny?code=1"), "tarnwick://x\\ny");
}

TEST(AuthLink, ExchangeFailuresReachThePages) {
    struct Case {
        const char* name;
        DaemonReply reply;
        std::string event;
    };
    const Case cases[] = {
        {"rejected", {503, R"({"error":"code expired"})"}, R"(auth-error "code expired")"},
        {"rejected without text", {503, "oops"}, R"(auth-error "Sign-in could not be completed. Please try again.")"},
        {"no token", {200, R"({"user_id":"u"})"}, R"(auth-error "Tarnwick received an invalid sign-in response. Please try again.")"},
        {"numeric token", {200, R"({"token":5})"}, R"(auth-error "Tarnwick received an invalid sign-in response. Please try again.")"},
        {"repeated member", {200, R"({"token":"a","token":"b","user_id":"u"})"},
         R"(auth-error "Tarnwick received an invalid sign-in response. Please try again.")"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.service.on("/api/auth/desktop/exchange", c.reply);
        exchange_desktop_code(rig.deps.sign_in, &rig.host, "c", std::nullopt, rig.deps.surface_app);
        EXPECT_EQ(rig.host.events, std::vector<std::string>{c.event}) << c.name;
        EXPECT_FALSE(rig.session()) << c.name;
        EXPECT_EQ(rig.surfaced, 0) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::gui::account
