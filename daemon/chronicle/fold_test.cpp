#include "daemon/chronicle/fold.h"

#include <gtest/gtest.h>

#include "daemon/chronicle/test_chronicle.h"

namespace tarnwick::chronicle {
namespace {

using testing::Rig;

constexpr std::int64_t kNow = 1'741'772'460;  // 2025-03-12T09:41:00Z

struct Fold : ::testing::Test {
    Rig rig;
    Fold() { rig.set_now(kNow); }
    void turns(int n, const char* role = "user", const char* origin = "chat") {
        for (int i = 0; i < n; ++i)
            rig.exec(std::string("INSERT INTO chat_turns (role, content, created_at, origin) VALUES ('") + role +
                     "', 'turn " + std::to_string(i) + " about Zephyr', " + std::to_string(100 + i) + ", '" + origin +
                     "')");
    }
    Result<void> fold() { return rig.run(fold_chat_turns_into_wiki(rig.ctx)); }
    std::int64_t count(const std::string& where) { return rig.count("SELECT COUNT(*) FROM chat_turns WHERE " + where); }
};

TEST_F(Fold, NothingPendingMakesNoCall) {
    turns(2, "assistant");
    turns(2, "user", "import");
    ASSERT_TRUE(fold().has_value());
    EXPECT_TRUE(rig.model.prompts().empty());
}

TEST_F(Fold, ABatchOfTheOldest20IsFoldedUnderTheChatHourKey) {
    turns(25);
    rig.model.reply(R"({"entities":[{"name":"Zephyr","type":"product"}],"flags":[{"kind":"question","text":"when?"}]})");
    ASSERT_TRUE(fold().has_value());
    ASSERT_EQ(rig.model.prompts().size(), 1u);
    EXPECT_NE(rig.model.prompts()[0].find("- turn 19 about Zephyr"), std::string::npos);
    EXPECT_EQ(rig.model.prompts()[0].find("- turn 20 about"), std::string::npos);
    EXPECT_EQ(count("consumed = 1"), 20);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM wiki_pages WHERE slug = 'zephyr' AND page_type = 'project'"), 1);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM salient_flags WHERE kind = 'QUESTION' AND period_key = "
                        "'chat-2025-03-12T09'"),
              1);
    // A reply naming nothing still consumes the rest.
    rig.model.reply("{}");
    ASSERT_TRUE(fold().has_value());
    EXPECT_EQ(count("consumed = 1"), 25);
}

TEST_F(Fold, FailuresCountThenParkAndTheTurnsBehindGoOn) {
    turns(2);
    for (int i = 0; i < 2; ++i) {
        rig.model.refuse("502 bad gateway");
        ASSERT_TRUE(fold().has_value());
        EXPECT_EQ(count("wiki_fold_parked_until IS NULL"), 2);
    }
    rig.model.refuse("502 bad gateway");
    ASSERT_TRUE(fold().has_value());
    EXPECT_EQ(count("wiki_fold_failures = 3 AND wiki_fold_parked_until = " + std::to_string(kNow + 86'400) +
                    " AND wiki_fold_park_reason = '502 bad gateway'"),
              2);
    // Parked turns are left out; newer ones fold meanwhile.
    rig.exec("INSERT INTO chat_turns (role, content, created_at) VALUES ('user', 'fresh', 500)");
    rig.model.reply("{}");
    ASSERT_TRUE(fold().has_value());
    EXPECT_EQ(count("consumed = 1"), 1);
    EXPECT_EQ(rig.model.prompts().back().find("turn 0"), std::string::npos);
}

TEST_F(Fold, RefusalsParkAtOnceAndSignInFailuresTouchNothing) {
    turns(2);
    rig.model.refuse("401 Unauthorized");
    auto r = fold();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(count("wiki_fold_failures = 0"), 2);

    rig.model.refuse("blocked by content_filter");
    ASSERT_TRUE(fold().has_value());
    EXPECT_EQ(count("wiki_fold_failures = 1 AND wiki_fold_parked_until = " + std::to_string(kNow + 2'592'000)), 2);
}

TEST_F(Fold, ParkingCutsTheReasonAndSkipsVanishedTurns) {
    turns(1);
    auto r = rig.db->write([&](db::Connection& c) {
        return park_failed_chat_turns(c, {1, 99}, std::string(250, 'e') + "\u00e9", kNow, true);
    });
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ids, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(rig.count("SELECT length(wiki_fold_park_reason) FROM chat_turns WHERE turn_id = 1"), 200);
}

}  // namespace
}  // namespace tarnwick::chronicle
