// The referral status command and the progress pass against a stand-in
// account service and a stand-in daemon on loopback.
#include "gui/account/referral_progress.h"

#include <gtest/gtest.h>

#include "gui/account/test_referral_service.h"
#include "gui/shell/referrals.h"
#include "testing/fake_daemon.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account::referrals {
namespace {

namespace shell_referrals = tarnwick::gui::referrals;
using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

struct ProgressRig : ReferralServiceRig {
    FakeDaemon daemon{"tok"};
    bool onboarded = true;
    int claims = 0;
    std::vector<std::string> shown;
    std::vector<std::pair<std::string, json>> captured;

    void sign_in() { ReferralServiceRig::sign_in("u"); }
    void reply(const std::string& body) { service.on("/referrals/status", DaemonReply{200, body}); }
    void nudges(bool on) {
        daemon.on("/preferences/nudges-enabled", DaemonReply{200, json{{"enabled", on}}.dump()});
    }
    ProgressDeps deps() {
        ProgressDeps d;
        d.service = service_deps();
        d.app_data = [this] { return tmp.path(); };
        d.claim_held_invite = [this] { ++claims; };
        d.onboarding_finished = [this] { return onboarded; };
        // The daemon is asked on its port, with the settings' switch (off)
        // as the fallback that must not be used while the daemon answers.
        d.nudges_enabled = [this] {
            return nudges_enabled(
                [this]() -> Result<config::Config> {
                    auto c = config::Config::defaults();
                    c.mcp_port = daemon.port();
                    c.nudges_enabled = false;
                    return c;
                },
                [](std::uint16_t port) { return client::build_client_with_token(port, "tok"); });
        };
        d.show_message = [this](const std::string& t) { shown.push_back(t); };
        d.capture = [this](const std::string& e, const json& p) { captured.emplace_back(e, p); };
        return d;
    }
    shell_referrals::ReferralRecord record() const { return shell_referrals::load_record(tmp.path()); }
    void set_record(std::optional<std::uint64_t> activated, std::optional<std::uint64_t> joined, bool reward) {
        auto r = record();
        r.last_known_activated = activated;
        r.last_known_joined = joined;
        r.reward_notified = reward;
        shell_referrals::persist_record(tmp.path(), r);
    }
};

TEST(ReferralStatusReply, IsReadByItsRules) {
    struct Case {
        const char* body;
        std::optional<std::uint64_t> activated, joined;
        bool reward;
        std::uint64_t goal, min_uses, min_days;
    };
    const Case cases[] = {
        {R"({"credits":2,"activated":9,"joined":3})", 2, 3, false, 5, 5, 2},
        {R"({"activated":2})", 2, std::nullopt, false, 5, 5, 2},
        // `credits` that is not a count hides `activated`.
        {R"({"credits":"2","activated":2,"joined":-1})", std::nullopt, std::nullopt, false, 5, 5, 2},
        {R"({"credits":1.5,"reward":{},"goal":0,"activation":{"min_uses":10,"min_days":7}})", std::nullopt,
         std::nullopt, true, 1, 10, 7},
        {R"({"reward":null,"goal":8,"activation":{"min_uses":"10"}})", std::nullopt, std::nullopt, false, 8, 5, 2},
        {"[1,2]", std::nullopt, std::nullopt, false, 5, 5, 2},
    };
    for (const auto& c : cases) {
        auto s = read_status(json::parse(c.body));
        EXPECT_EQ(s.activated, c.activated) << c.body;
        EXPECT_EQ(s.joined, c.joined) << c.body;
        EXPECT_EQ(s.reward, c.reward) << c.body;
        EXPECT_EQ(s.goal, c.goal) << c.body;
        EXPECT_EQ(s.min_uses, c.min_uses) << c.body;
        EXPECT_EQ(s.min_days, c.min_days) << c.body;
    }
}

TEST(ReferralStatusCommand, RecordsWhatItSawAndHandsOverTheReply) {
    ProgressRig rig;
    auto out = program_status(rig.service_deps(), rig.tmp.path());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("not signed in: ")) << out.error();

    rig.sign_in();
    rig.set_record(1, 1, false);
    const std::string body = R"({"credits":"2","joined":4,"reward":{"kind":"merch"},"extra":[1]})";
    rig.reply(body);
    out = program_status(rig.service_deps(), rig.tmp.path());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, json::parse(body));
    auto r = rig.record();
    EXPECT_EQ(r.last_known_activated, 1u);  // a credit count that is not a count leaves it
    EXPECT_EQ(r.last_known_joined, 4u);
    EXPECT_TRUE(r.reward_notified);

    rig.service.on("/referrals/status", DaemonReply{503, R"({"error":"try later"})"});
    out = program_status(rig.service_deps(), rig.tmp.path());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "try later");
}

TEST(ReferralProgressPass, AnnouncesEachChangeOnce) {
    struct Case {
        const char* name;
        // The record before: nothing for the record of a fresh install.
        std::optional<std::uint64_t> activated, joined;
        bool reward_notified;
        const char* reply;
        bool nudges;
        std::string message;  // empty: none
        json properties;
        std::optional<std::uint64_t> then_activated, then_joined;
        bool then_reward;
    };
    const std::string one_activation = "one of your invited friends is now up and running with Tarnwick. that's ";
    const Case cases[] = {
        {"first look only records", std::nullopt, std::nullopt, false, R"({"credits":2,"joined":3})", true, "", {}, 2,
         3, false},
        {"first look with the reward", std::nullopt, std::nullopt, false, R"({"credits":2,"reward":{}})", true, "", {},
         2, std::nullopt, true},
        {"one activation", 1, 3, false, R"({"credits":2,"joined":3,"goal":5})", true,
         one_activation + "2 of 5 merch credits, 3 more to go!", json{{"kind", "progress"}, {"credits", 2}, {"gained", 1}},
         2, 3, false},
        {"one more to go", 3, 3, false, R"({"credits":4,"joined":5})", true,
         one_activation + "4 of 5 merch credits, just one more to go!",
         json{{"kind", "progress"}, {"credits", 4}, {"gained", 1}}, 4, 5, false},
        {"several activations", 0, 3, false, R"({"activated":3,"joined":3,"goal":0})", true, "", {}, 3, 3, false},
        {"several activations below the goal", 0, 3, false, R"({"activated":3,"joined":3,"goal":10})", true,
         "3 new merch credits! you're at 3 of 10, 7 more to go!",
         json{{"kind", "progress"}, {"credits", 3}, {"gained", 3}}, 3, 3, false},
        {"goal reached", 4, 5, false, R"({"credits":5,"joined":5,"reward":null})", true, "", {}, 5, 5, false},
        {"reward wins over counts", 1, 1, false, R"({"credits":2,"joined":2,"reward":"merch"})", true,
         "that's five! your Tarnwick merch package is unlocked. open Refer a friend in Settings to see it.",
         json{{"kind", "reward"}}, 2, 2, true},
        {"reward told already", 2, 2, true, R"({"credits":2,"joined":2,"reward":"merch"})", true, "", {}, 2, 2, true},
        {"several joins", 1, 1, false, R"({"credits":1,"joined":3,"activation":{"min_uses":10,"min_days":7}})", true,
         "2 of your invited friends just joined Tarnwick! once they've used it 10 times across 7 days, each one is a "
         "merch credit for you.",
         json{{"kind", "joined"}, {"joined", 3}, {"gained", 2}}, 1, 3, false},
        {"one join", 1, 0, false, R"({"credits":1,"joined":1})", true,
         "one of your invited friends just joined Tarnwick! once they've used it 5 times across 2 days, that's a merch "
         "credit for you.",
         json{{"kind", "joined"}, {"joined", 1}, {"gained", 1}}, 1, 1, false},
        {"a drop is recorded, not told", 4, 2, false, R"({"credits":3,"joined":2})", true, "", {}, 3, 2, false},
        {"credits that are no count drop the baseline to 0", 2, 2, false, R"({"credits":"2","joined":2})", true, "", {},
         0, 2, false},
        {"nudges off: recorded, never told", 1, 3, false, R"({"credits":2,"joined":3})", false, "", {}, 2, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressRig rig;
        rig.sign_in();
        if (c.activated || c.joined || c.reward_notified) rig.set_record(c.activated, c.joined, c.reward_notified);
        rig.reply(c.reply);
        rig.nudges(c.nudges);
        run_progress_pass(rig.deps());
        EXPECT_EQ(rig.claims, 1);
        if (c.message.empty()) {
            EXPECT_TRUE(rig.shown.empty()) << rig.shown.at(0);
            EXPECT_TRUE(rig.captured.empty());
        } else {
            ASSERT_EQ(rig.shown.size(), 1u);
            EXPECT_EQ(rig.shown[0], c.message);
            ASSERT_EQ(rig.captured.size(), 1u);
            EXPECT_EQ(rig.captured[0].first, "referral_progress_nudge");
            EXPECT_EQ(rig.captured[0].second, c.properties);
        }
        auto r = rig.record();
        EXPECT_EQ(r.last_known_activated, c.then_activated);
        EXPECT_EQ(r.last_known_joined, c.then_joined);
        EXPECT_EQ(r.reward_notified, c.then_reward);
        // The same numbers again: nothing more is said.
        rig.shown.clear();
        rig.nudges(true);
        run_progress_pass(rig.deps());
        EXPECT_TRUE(rig.shown.empty());
    }
}

TEST(ReferralProgressPass, OnlyClaimsWithoutSessionOrFinishedOnboardingAndSkipsFailures) {
    ProgressRig rig;
    rig.reply(R"({"credits":3})");
    rig.set_record(1, std::nullopt, false);
    auto deps = rig.deps();
    run_progress_pass(deps);  // signed out
    rig.sign_in();
    rig.onboarded = false;
    run_progress_pass(deps);
    EXPECT_EQ(rig.claims, 2);
    EXPECT_TRUE(rig.service.requests_to("/referrals/status").empty());

    // A failed status read changes nothing and says nothing.
    rig.onboarded = true;
    rig.service.on("/referrals/status", DaemonReply{500, "<html></html>", "text/html"});
    run_progress_pass(deps);
    EXPECT_EQ(rig.record().last_known_activated, 1u);

    // The page saw the new count first: the pass finds nothing to tell.
    rig.reply(R"({"credits":3})");
    ASSERT_TRUE(program_status(rig.service_deps(), rig.tmp.path()));
    rig.nudges(true);
    run_progress_pass(deps);
    EXPECT_TRUE(rig.shown.empty());
    EXPECT_EQ(rig.record().last_known_activated, 3u);
}

TEST(ReferralNudgesSwitch, DaemonThenSettingsThenOn) {
    FakeDaemon daemon("tok");
    daemon.on("/preferences/nudges-enabled", DaemonReply{200, R"({"enabled":false})"});
    auto settings = [&](bool on, std::uint16_t port) {
        return [on, port]() -> Result<config::Config> {
            auto c = config::Config::defaults();
            c.mcp_port = port;
            c.nudges_enabled = on;
            return c;
        };
    };
    auto build = [](std::uint16_t port) { return client::build_client_with_token(port, "tok"); };
    EXPECT_FALSE(nudges_enabled(settings(true, daemon.port()), build));
    // The daemon cannot say: the settings decide; no settings: on.
    daemon.on("/preferences/nudges-enabled", DaemonReply{503, "{}"});
    EXPECT_TRUE(nudges_enabled(settings(true, daemon.port()), build));
    const testing::ClosedLoopbackPort gone;
    EXPECT_FALSE(nudges_enabled(settings(false, gone.port()), build));
    EXPECT_TRUE(nudges_enabled([]() -> Result<config::Config> { return fail("unreadable"); }, build));
}

}  // namespace
}  // namespace tarnwick::gui::account::referrals
