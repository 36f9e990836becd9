// Friends named in the chat: which entries are addresses, which were
// referred before, and what the record and the analytics event hold.
#include "gui/account/referral_submit.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::gui::account::referrals {
namespace {

namespace shared = tarnwick::gui::referrals;
using nlohmann::json;

TEST(ReferralSubmit, EntriesBecomeAddressesOrAreRejected) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  <Ann.Lee@Example.ORG>, ", "ann.lee@example.org"},
        {"Bo Berg <BO@x.io>", "bo berg <bo@x.io"},
        {"@x.io", std::nullopt},
        {"bo@localhost", std::nullopt},
        {"no address", std::nullopt},
        {"ÅSA@exempel.se", "åsa@exempel.se"},
    };
    for (const auto& [entry, want] : cases) EXPECT_EQ(normalise_address(entry), want) << entry;
}

TEST(ReferralSubmit, RecordsNewAddressesOnceAndSendsThemForTheChat) {
    tarnwick::testing::TempDir tmp;
    std::vector<std::pair<std::string, json>> captured;
    std::vector<std::vector<std::string>> sent;
    // The send runs on a thread of its own and ends later, if at all: the
    // test never finishes it.
    SubmitDeps d{[&] { return tmp.path(); }, [] { return std::int64_t(1700000000); },
                 [&](const std::string& e, const json& p) { captured.emplace_back(e, p); },
                 [&](std::vector<std::string> a, std::function<void(bool)>) { sent.push_back(std::move(a)); }};
    shared::ReferralRecord seeded;
    seeded.emails = {"old@x.io", "Caps@X.io"};
    shared::persist_record(tmp.path(), seeded);

    auto o = submit_referrals(d, {"new@x.io", "NEW@x.io", "old@x.io", "old@x.io", "caps@x.io", "  ", "nope"}, "team",
                              "chat_tool");
    EXPECT_TRUE(o.submitted);
    EXPECT_EQ(o.accepted, (std::vector<std::string>{"new@x.io", "caps@x.io"}));
    EXPECT_EQ(o.duplicates, (std::vector<std::string>{"old@x.io", "old@x.io"}));
    EXPECT_EQ(o.rejected, (std::vector<std::string>{"nope"}));
    // On record at once, before the send has ended, and in the outcome's
    // record: the chat's total counts the addresses just accepted.
    const std::vector<std::string> after = {"old@x.io", "Caps@X.io", "new@x.io", "caps@x.io"};
    EXPECT_EQ(shared::load_record(tmp.path()).emails, after);
    EXPECT_EQ(o.record.emails, after);
    EXPECT_EQ(shared::load_record(tmp.path()).last_submitted_at, 1700000000);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].second, (json{{"email_count", 2}, {"emails", {"new@x.io", "caps@x.io"}}, {"note", "team"},
                                        {"via", "chat_tool"}}));
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"new@x.io", "caps@x.io"}}));

    // Nothing new: nothing written, sent or captured.
    auto again = submit_referrals(d, {"new@x.io"}, std::nullopt, "chat_tool");
    EXPECT_FALSE(again.submitted);
    EXPECT_EQ(again.duplicates, (std::vector<std::string>{"new@x.io"}));
    EXPECT_EQ(captured.size(), 1u);
    EXPECT_EQ(sent.size(), 1u);
}

// A send that fails leaves the addresses on record: named again, they are
// listed as referred before and not sent a second time.
TEST(ReferralSubmit, AFailedSendKeepsTheAddressesAndDoesNotSendThemAgain) {
    tarnwick::testing::TempDir tmp;
    std::vector<std::vector<std::string>> sent;
    SubmitDeps d{[&] { return tmp.path(); }, [] { return std::int64_t(1700000000); }, nullptr,
                 [&](std::vector<std::string> a, std::function<void(bool)> done) {
                     sent.push_back(std::move(a));
                     if (done) done(false);
                 }};
    auto first = submit_referrals(d, {"later@x.io"}, std::nullopt, "chat_tool");
    EXPECT_TRUE(first.submitted);
    EXPECT_EQ(shared::load_record(tmp.path()).emails, (std::vector<std::string>{"later@x.io"}));
    auto retried = submit_referrals(d, {"later@x.io"}, std::nullopt, "chat_tool");
    EXPECT_FALSE(retried.submitted);
    EXPECT_EQ(retried.duplicates, (std::vector<std::string>{"later@x.io"}));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(shared::load_record(tmp.path()).emails, (std::vector<std::string>{"later@x.io"}));
}

TEST(ReferralSubmit, ThePagesCommandRecordsWithoutSending) {
    tarnwick::testing::TempDir tmp;
    std::vector<std::vector<std::string>> sent;
    std::vector<std::pair<std::string, json>> captured;
    SubmitDeps d{[&] { return tmp.path(); }, [] { return std::int64_t(1700000000); },
                 [&](const std::string& e, const json& p) { captured.emplace_back(e, p); },
                 [&](std::vector<std::string> a, std::function<void(bool)> done) {
                     sent.push_back(std::move(a));
                     done(true);
                 }};
    shared::ReferralRecord seeded;
    seeded.emails = {"old@x.io"};
    shared::persist_record(tmp.path(), seeded);
    CommandTable table;
    register_referrals_submit_command(table, d);
    CommandContext ctx{"referrals_submit", "settings", nullptr};
    auto r = (*table.find("referrals_submit"))(json{{"emails", {"New@X.io", "old@x.io", "nope"}}, {"note", "hi"}}, ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["submitted"], true);
    EXPECT_EQ((*r)["goal"], 5);
    EXPECT_EQ((*r)["accepted"], json::array({"new@x.io"}));
    EXPECT_EQ((*r)["duplicates"], json::array({"old@x.io"}));
    EXPECT_EQ((*r)["rejected"], json::array({"nope"}));
    // The outcome's own members keep their order.
    ReferralOutcome o;
    EXPECT_EQ(outcome_json(o).dump().substr(0, 80),
              R"({"submitted":false,"goal":5,"accepted":[],"duplicates":[],"rejected":[],"record")");
    EXPECT_EQ((*r)["record"]["emails"], json::array({"old@x.io", "new@x.io"}));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(shared::load_record(tmp.path()).emails, (std::vector<std::string>{"old@x.io", "new@x.io"}));
    // The settings window's submission is told apart from the chat's.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].first, "referral_emails_in_reply");
    EXPECT_EQ(captured[0].second,
              (json{{"email_count", 1}, {"emails", {"new@x.io"}}, {"note", "hi"}, {"via", "dashboard"}}));
    // Addresses that are not a list are refused.
    EXPECT_FALSE((*table.find("referrals_submit"))(json{{"emails", "a@b.io"}}, ctx));
}

}  // namespace
}  // namespace tarnwick::gui::account::referrals
