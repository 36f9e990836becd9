#include "gui/account/referral_invites.h"

#include <gtest/gtest.h>

#include "gui/account/test_referral_service.h"
#include "gui/shell/referrals.h"

namespace tarnwick::gui::account::referrals {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::DaemonRequest;

struct InviteRig : ReferralServiceRig {
    std::vector<std::pair<std::string, json>> events;
    InviteDeps deps() {
        InviteDeps d;
        d.service = service_deps();
        d.app_data = [this] { return tmp.path(); };
        d.capture = [this](const std::string& n, const json& p) { events.emplace_back(n, p); };
        d.now = [] { return std::int64_t{1'800'000'000}; };
        return d;
    }
};

TEST(ReferralInvites, TheDashboardCommandRecordsWhatTheServiceSent) {
    InviteRig r;
    r.sign_in("user-1");
    CommandTable table;
    register_invite_commands(table, r.deps());
    auto run = [&](const json& args) {
        CommandContext ctx{"referral_send_invites", "settings", nullptr};
        return (*table.find("referral_send_invites"))(args, ctx);
    };
    r.service.on("/referrals/invite", DaemonReply{200, R"({"sent":["a@x.org"],"resent":["a@x.org"],"other":1})"});
    auto ok = run({{"emails", {"a@x.org"}}});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ((*ok)["other"], 1);
    EXPECT_EQ(gui::referrals::load_record(r.tmp.path()).emails, std::vector<std::string>{"a@x.org"});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].second["count"], 2);

    r.service.on("/referrals/invite", DaemonReply{500, R"({"error":"boom"})"});
    EXPECT_FALSE(run({{"emails", {"b@x.org"}}}));
    EXPECT_EQ(gui::referrals::load_record(r.tmp.path()).emails, std::vector<std::string>{"a@x.org"});
    EXPECT_FALSE(run(json::object())) << "emails is required";
}

}  // namespace
}  // namespace tarnwick::gui::account::referrals
