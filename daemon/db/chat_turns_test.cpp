#include "daemon/db/chat_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

// "id:content" of each turn, in the order read.
std::vector<std::string> ids_and_texts(const std::vector<ChatTurnRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(std::to_string(r.turn_id) + ":" + r.content);
    return out;
}

TEST(ChatTurns, EachFeaturesReadTakesItsOwnTurnsInItsOrder) {
    testing::TempDir dir;
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto& d = **opened;
    auto w = d.write([&](Connection& c) -> Result<void> {
        TW_TRY(c.exec(
            "INSERT INTO chat_turns(turn_id, thread_id, role, content, created_at, consumed, folded, origin, "
            "wiki_fold_parked_until) VALUES "
            "(1, 't1', 'user', 'first', 100, 0, 0, 'chat', NULL), "
            "(2, 't1', 'assistant', 'reply', 100, 0, 1, 'chat', NULL), "
            "(3, NULL, 'User', 'shouted', 150, 0, 0, 'chat', NULL), "
            "(4, 't2', 'user', 'imported', 160, 0, 0, 'import', NULL), "
            "(5, 't2', 'user', 'parked', 170, 0, 0, 'chat', 500), "
            "(6, 't2', 'user', 'consumed', 180, 1, 1, 'chat', NULL), "
            "(7, 't3', 'user', 'late', 90, 0, 0, 'chat', 200);"));
        return {};
    });
    ASSERT_TRUE(w.has_value()) << w.error().to_string();

    auto unfolded = d.read([](Connection& c) { return unfolded_chat_turns(c, 10); });
    ASSERT_TRUE(unfolded.has_value()) << unfolded.error().to_string();
    EXPECT_EQ(ids_and_texts(*unfolded),
              (std::vector<std::string>{"7:late", "1:first", "3:shouted", "4:imported", "5:parked"}));
    EXPECT_FALSE((*unfolded)[2].thread_id.has_value());
    EXPECT_EQ((*unfolded)[3].origin, "import");
    auto two = d.read([](Connection& c) { return unfolded_chat_turns(c, 2); });
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(ids_and_texts(*two), (std::vector<std::string>{"7:late", "1:first"}));

    auto between = d.read([](Connection& c) { return user_turns_between(c, 100, 170); });
    ASSERT_TRUE(between.has_value()) << between.error().to_string();
    EXPECT_EQ(ids_and_texts(*between), (std::vector<std::string>{"1:first", "3:shouted", "4:imported", "5:parked"}));

    // Parked until 500 and 200: the first stays out at 300, the second is due.
    auto unconsumed = d.read([](Connection& c) { return unconsumed_user_chat_turns(c, 300, 20); });
    ASSERT_TRUE(unconsumed.has_value()) << unconsumed.error().to_string();
    EXPECT_EQ(ids_and_texts(*unconsumed), (std::vector<std::string>{"7:late", "1:first"}));

    auto since = d.read([](Connection& c) { return user_chat_texts_since(c, 100, 20); });
    ASSERT_TRUE(since.has_value()) << since.error().to_string();
    EXPECT_EQ(*since, (std::vector<std::string>{"consumed", "parked", "first"}));
}

}  // namespace
}  // namespace tarnwick::db
