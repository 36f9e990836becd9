// Referral requests and the held-invite claim against a stand-in account
// service on loopback.
#include "gui/account/referral_claim.h"

#include <gtest/gtest.h>

#include "gui/shell/referrals.h"
#include "gui/account/test_referral_service.h"
#include "testing/fake_account_service.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account::referrals {
namespace {

namespace shell_referrals = tarnwick::gui::referrals;
using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

struct ReferralRig : ReferralServiceRig {
    std::vector<std::pair<std::string, json>> captured;

    ClaimDeps claim_deps() {
        return {service_deps(), [this] { return tmp.path(); },
                [this](const std::string& e, const json& p) { captured.emplace_back(e, p); }};
    }
    void hold(const std::string& code) {
        ASSERT_TRUE(shell_referrals::accept_invite_code(tmp.path(), code, shell_referrals::Via::Link, 1700000000, {}));
    }
    std::optional<shell_referrals::PendingInvite> held() { return shell_referrals::load_record(tmp.path()).pending_invite; }
};

TEST(ReferralRequest, ErrorsAndReplies) {
    ReferralRig rig;
    // Signed out: nothing is sent.
    auto out = request(rig.service_deps(), "GET", "/referrals/status", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("not signed in: ")) << out.error().message;
    EXPECT_FALSE(out.error().status);
    EXPECT_TRUE(rig.service.requests().empty());

    rig.sign_in("u-1");
    struct Case {
        DaemonReply reply;
        std::optional<json> value;  // nothing: an error
        std::string message;
        int status;
    };
    const Case cases[] = {
        {{409, R"({"error":"already claimed"})"}, std::nullopt, "already claimed", 409},
        {{409, R"({"error":7})"}, std::nullopt, "referral request failed (409 Conflict)", 409},
        {{500, "<html>boom</html>", "text/html"}, std::nullopt, "referral request failed (500 Internal Server Error)", 500},
        {{200, ""}, json(nullptr), "", 0},
        {{201, R"({"sent":["a@b"]})"}, json{{"sent", {"a@b"}}}, "", 0},
    };
    for (const auto& c : cases) {
        rig.service.on("/referrals/invite", c.reply);
        auto r = request(rig.service_deps(), "POST", "/referrals/invite", json{{"emails", {"a@b"}}});
        if (c.value) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().status, c.status);
        }
    }
    auto sent = rig.service.requests_to("/referrals/invite").at(0);
    EXPECT_EQ(sent.header("authorization"), "Bearer access-u-1");
    EXPECT_EQ(json::parse(sent.body), (json{{"emails", {"a@b"}}}));

    // No service at the address: no status, the fixed beginning.
    ServiceDeps unreachable{[&] { return rig.settings(); }, [] { return tarnwick::testing::unreachable_base_url(); }};
    auto down = request(unreachable, "GET", "/referrals/status", std::nullopt);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("Tarnwick couldn't reach the referral service: ")) << down.error().message;
    EXPECT_FALSE(down.error().status);
}

TEST(HeldInviteClaim, FollowsTheAccountThatIsSignedIn) {
    ReferralRig rig;
    int status = 409;
    rig.service.on("/referrals/claim", [&](const tarnwick::testing::DaemonRequest&) {
        return DaemonReply{status, status == 200 ? "{}" : R"({"error":"not for you"})"};
    });
    HeldInviteClaimer claimer(rig.claim_deps());

    // Signed out: the invite waits and nothing is sent.
    rig.hold("abcd2345");
    claimer.claim();
    EXPECT_TRUE(rig.service.requests_to("/referrals/claim").empty());
    ASSERT_TRUE(rig.held());
    EXPECT_EQ(rig.held()->code, "ABCD2345");

    // Refused for A: marked, and A does not ask again.
    rig.sign_in("user-a");
    claimer.claim();
    EXPECT_EQ(rig.service.requests_to("/referrals/claim").size(), 1u);
    EXPECT_EQ(json::parse(rig.service.requests_to("/referrals/claim")[0].body), (json{{"code", "ABCD2345"}}));
    EXPECT_EQ(rig.held()->refused_for, "user-a");
    claimer.claim();
    EXPECT_EQ(rig.service.requests_to("/referrals/claim").size(), 1u);

    // Any other failure keeps the invite as it was.
    rig.sign_in("user-b");
    status = 503;
    claimer.claim();
    EXPECT_EQ(rig.service.requests_to("/referrals/claim").size(), 2u);
    EXPECT_EQ(rig.held()->refused_for, "user-a");
    EXPECT_TRUE(rig.captured.empty());

    // B's claim succeeds: the invite is gone and the claim recorded.
    status = 200;
    claimer.claim();
    EXPECT_FALSE(rig.held());
    ASSERT_EQ(rig.captured.size(), 1u);
    EXPECT_EQ(rig.captured[0], (std::pair<std::string, json>{"referral_code_claimed", json{{"via", "link"}}}));
    claimer.claim();  // nothing held: nothing sent
    EXPECT_EQ(rig.service.requests_to("/referrals/claim").size(), 3u);
}

TEST(HeldInviteClaim, ARefusalDoesNotMarkACodeThatReplacedTheRefusedOne) {
    ReferralRig rig;
    rig.sign_in("user-a");
    rig.hold("ABCD2345");
    rig.service.on("/referrals/claim", [&](const tarnwick::testing::DaemonRequest&) {
        rig.hold("WXYZ6789");  // a new link arrives while the claim is on its way
        return DaemonReply{404, R"({"error":"unknown code"})"};
    });
    HeldInviteClaimer(rig.claim_deps()).claim();
    ASSERT_TRUE(rig.held());
    EXPECT_EQ(rig.held()->code, "WXYZ6789");
    EXPECT_FALSE(rig.held()->refused_for);
}

TEST(ReferralClaimCode, ATypedCodeIsClaimedTrimmedAndOnlySuccessChangesAnything) {
    ReferralRig rig;
    CommandTable table;
    register_referral_claim_command(table, rig.claim_deps());
    auto claim = [&](const json& args) {
        CommandContext c{"referral_claim_code", "settings", nullptr};
        return (*table.find("referral_claim_code"))(args, c);
    };

    // Signed out: the sign-in error, nothing sent, nothing recorded.
    rig.hold("ABCD2345");
    auto out = claim({{"code", "WXYZ6789"}});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("not signed in: ")) << out.error().message();
    EXPECT_TRUE(rig.service.requests_to("/referrals/claim").empty());

    rig.sign_in("user-a");
    rig.service.on("/referrals/claim", DaemonReply{404, R"({"error":"unknown code"})"});
    auto refused = claim({{"code", "\u00a0 wxyz6789\n"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unknown code");
    EXPECT_EQ(json::parse(rig.service.requests_to("/referrals/claim").back().body), (json{{"code", "wxyz6789"}}));
    ASSERT_TRUE(rig.held());
    EXPECT_TRUE(rig.captured.empty());

    // Accepted: the held invite goes, the claim is recorded as typed, the
    // reply is the answer.
    rig.service.on("/referrals/claim", DaemonReply{200, R"({"claimed":true})"});
    auto ok = claim({{"code", "   "}});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (json{{"claimed", true}}));
    EXPECT_EQ(json::parse(rig.service.requests_to("/referrals/claim").back().body), (json{{"code", ""}}));
    EXPECT_FALSE(rig.held());
    ASSERT_EQ(rig.captured.size(), 1u);
    EXPECT_EQ(rig.captured[0], (std::pair<std::string, json>{"referral_code_claimed", json{{"via", "typed"}}}));

    // No held invite: still recorded, the record file left alone.
    const auto record = shell_referrals::record_path(rig.tmp.path());
    const auto before = std::filesystem::last_write_time(record);
    rig.service.on("/referrals/claim", DaemonReply{200, ""});
    auto again = claim({{"code", "ABCD2345"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, json(nullptr));
    EXPECT_EQ(rig.captured.size(), 2u);
    EXPECT_EQ(std::filesystem::last_write_time(record), before);

    // A code that is not a string is an argument error.
    auto bad = claim({{"code", 5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(rig.service.requests_to("/referrals/claim").size(), 3u);
}

}  // namespace
}  // namespace tarnwick::gui::account::referrals
