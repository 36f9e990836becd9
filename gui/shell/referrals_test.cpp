#include "gui/shell/referrals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::referrals {
namespace {

using nlohmann::json;

TEST(Referrals, OnlyAWhollyValidFileIsARecord) {
    ReferralRecord full;
    full.emails = {"a@example.com", "b@example.com"};
    full.last_submitted_at = -5;
    full.last_known_activated = 2;
    full.last_known_joined = 3;
    full.reward_notified = true;
    full.pending_invite = PendingInvite{"CODE1", Via::SignIn, 1700000000, std::nullopt};

    struct Case {
        const char* name;
        std::string text;
        std::optional<ReferralRecord> record;  // nothing: invalid
    };
    const Case cases[] = {
        {"empty object", "{}", ReferralRecord{}},
        {"empty array", " [] \n", ReferralRecord{}},
        {"full object",
         R"({"emails":["a@example.com","b@example.com"],"last_submitted_at":-5,"last_known_activated":2,
             "last_known_joined":3,"reward_notified":true,
             "pending_invite":{"code":"CODE1","via":{"sign_in":null},"received_at":1700000000},"extra":[1]})",
         full},
        {"array forms",
         R"([["a@example.com","b@example.com"],-5,2,3,true,["CODE1","sign_in",1700000000]])", full},
        {"nulls where allowed",
         R"({"last_submitted_at":null,"last_known_activated":null,"last_known_joined":null,"pending_invite":null})",
         ReferralRecord{}},
        {"negative count", R"({"last_known_joined":-1})", std::nullopt},
        {"fraction", R"({"last_known_joined":2.5})", std::nullopt},
        {"repeated key", R"({"emails":[],"emails":[]})", std::nullopt},
        {"text after the value", R"({} x)", std::nullopt},
        {"invite without received_at", R"({"pending_invite":{"code":"C","via":"link"}})", std::nullopt},
        {"invite array too short", R"({"pending_invite":["C","link"]})", std::nullopt},
        {"repeated invite key", R"({"pending_invite":{"code":"C","code":"D","via":"link","received_at":1}})",
         std::nullopt},
        {"unknown way in", R"({"pending_invite":{"code":"C","via":"mail","received_at":1}})", std::nullopt},
        {"emails null", R"({"emails":null})", std::nullopt},
        {"reward null", R"({"reward_notified":null})", std::nullopt},
        {"seven values", R"([[],null,null,null,false,null,1])", std::nullopt},
        {"not a record", R"("x")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_record(c.text);
        EXPECT_EQ(r.has_value(), c.record.has_value()) << c.name;
        if (r && c.record) {
            EXPECT_EQ(*r, *c.record) << c.name;
        }
    }
}

TEST(Referrals, TheRecordIsWrittenWithEveryMemberInOrder) {
    ReferralRecord r;
    r.pending_invite = PendingInvite{"C", Via::SignIn, 7, std::nullopt};
    EXPECT_EQ(record_json(r).dump(),
              R"({"emails":[],"last_submitted_at":null,"last_known_activated":null,"last_known_joined":null,)"
              R"("reward_notified":false,"pending_invite":{"code":"C","via":"sign_in","received_at":7,"refused_for":null}})");
    // What is written reads back unchanged.
    r.pending_invite->refused_for = "u-1";
    r.last_known_activated = 18446744073709551615ULL;
    EXPECT_EQ(parse_record(record_json(r).dump(2)), r);
}

TEST(Referrals, ReferralsGetAnswersTheStoredRecordAndTheGoal) {
    testing::TempDir dir;
    CommandTable table;
    register_referral_commands(table, [&] { return dir.path(); });
    CommandContext c{"referrals_get", "settings", nullptr};
    auto call = [&] { return (*table.find("referrals_get"))(json::object(), c).value(); };

    const json empty = {{"emails", json::array()}, {"last_submitted_at", nullptr}, {"last_known_activated", nullptr},
                        {"last_known_joined", nullptr}, {"reward_notified", false}, {"pending_invite", nullptr},
                        {"goal", 5}};
    EXPECT_EQ(call(), empty) << "no file yet";

    ASSERT_TRUE(write_file_atomic(record_path(dir.path()), R"({"emails":["a@example.com"],"last_known_joined":4})"));
    auto stored = call();
    EXPECT_EQ(stored["emails"], json::array({"a@example.com"}));
    EXPECT_EQ(stored["last_known_joined"], 4);
    EXPECT_EQ(stored["goal"], 5);

    const std::string broken = R"({"emails":["a@example.com"],"last_known_joined":2.5})";
    ASSERT_TRUE(write_file_atomic(record_path(dir.path()), broken));
    EXPECT_EQ(call(), empty) << "a broken file counts as the empty record";
    EXPECT_EQ(read_file(record_path(dir.path())).value(), broken) << "and is left as it is";
}

TEST(Referrals, InviteCodesAreHeldOnceAndWrittenWhole) {
    const std::pair<const char*, std::optional<std::string>> codes[] = {
        {"abcd2345", "ABCD2345"}, {"  WXYZ6789\n", "WXYZ6789"}, {"ABC", std::nullopt},
        {"ABCDEFGI", std::nullopt}, {"ABCDEFGL", std::nullopt}, {"ABCDEFGO", std::nullopt},
        {"ABCDEFG0", std::nullopt}, {"ABCDEFG1", std::nullopt}, {"ABCDEFG\xC3\x89", std::nullopt},
        {"ABCD23456", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [raw, code] : codes) EXPECT_EQ(normalise_invite_code(raw), code) << raw;

    testing::TempDir dir;
    std::vector<std::pair<std::string, json>> events;
    auto capture = [&](const std::string& e, const json& p) { events.emplace_back(e, p); };
    EXPECT_FALSE(accept_invite_code(dir.path(), "abc", Via::Link, 10, capture));
    EXPECT_FALSE(std::filesystem::exists(record_path(dir.path())));

    ASSERT_TRUE(accept_invite_code(dir.path(), "abcd2345", Via::SignIn, 10, capture));
    auto held = load_record(dir.path()).pending_invite;
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, (PendingInvite{"ABCD2345", Via::SignIn, 10, std::nullopt}));
    // The same code again changes nothing and records nothing.
    ASSERT_TRUE(accept_invite_code(dir.path(), "ABCD2345", Via::Link, 20, capture));
    EXPECT_EQ(load_record(dir.path()).pending_invite, held);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, json>{"referral_invite_received", json{{"via", "sign_in"}}}));

    // A different code replaces it, its refusal included.
    auto r = load_record(dir.path());
    r.pending_invite->refused_for = "user-a";
    r.emails = {"a@example.com"};
    persist_record(dir.path(), r);
    ASSERT_TRUE(accept_invite_code(dir.path(), "WXYZ6789", Via::Link, 30, capture));
    r = load_record(dir.path());
    EXPECT_EQ(r.pending_invite, (PendingInvite{"WXYZ6789", Via::Link, 30, std::nullopt}));
    EXPECT_EQ(r.emails, std::vector<std::string>{"a@example.com"});
    EXPECT_EQ(events.size(), 2u);

    // A code on a sign-in callback leaves the held invite of the friend's
    // link as it is (it is a valid code all the same); once that invite was
    // refused for the account, the callback's code is held.
    ASSERT_TRUE(accept_invite_code(dir.path(), "MNPQ2345", Via::SignIn, 40, capture));
    EXPECT_EQ(load_record(dir.path()).pending_invite, (PendingInvite{"WXYZ6789", Via::Link, 30, std::nullopt}));
    EXPECT_EQ(events.size(), 2u);
    r = load_record(dir.path());
    r.pending_invite->refused_for = "user-b";
    persist_record(dir.path(), r);
    ASSERT_TRUE(accept_invite_code(dir.path(), "MNPQ2345", Via::SignIn, 50, capture));
    EXPECT_EQ(load_record(dir.path()).pending_invite, (PendingInvite{"MNPQ2345", Via::SignIn, 50, std::nullopt}));
    EXPECT_EQ(events.size(), 3u);

    const auto text = read_file(record_path(dir.path())).value();
    EXPECT_TRUE(text.starts_with("{\n  \"emails\": [\n    \"a@example.com\"\n  ],\n")) << text;
    EXPECT_TRUE(text.ends_with("}")) << text;

    clear_held_invite(dir.path());
    EXPECT_FALSE(load_record(dir.path()).pending_invite);
    EXPECT_EQ(load_record(dir.path()).emails, std::vector<std::string>{"a@example.com"});
}

}  // namespace
}  // namespace tarnwick::gui::referrals
