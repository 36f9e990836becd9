#include "daemon/style/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/db/test_support.h"
#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

TEST(RuleTexts, NearDuplicatesNeedSharedWordsAndTheSameNegation) {
    struct Case {
        const char* a;
        const char* b;
        bool want;
    };
    const Case cases[] = {
        {"Keep  it SHORT", "keep it short", true},
        {"don't use emoji", "use emoji", false},            // 0.5 but only one side negates
        {"avoid exclamation marks", "avoid exclamation marks in email", true},
        {"write formally", "sign with initials", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_near_duplicate_rule(c.a, c.b), c.want) << c.a << " / " << c.b;
        EXPECT_EQ(is_near_duplicate_rule(c.b, c.a), c.want) << "symmetric: " << c.a;
    }
    EXPECT_EQ(word_set("Don't use e-mail, 3 times!"), (std::set<std::string>{"don", "t", "use", "e", "mail", "3", "times"}));
    EXPECT_EQ(spec_check_key(R"({"check":"ban_phrase","phrase":"Circle BACK"})"), "ban_phrase:circle back");
    EXPECT_EQ(spec_check_key(R"({"max":3,"check":"max_sentences"})"), "max_sentences");
    EXPECT_EQ(spec_check_key("not json"), std::nullopt);
    EXPECT_EQ(spec_check_key(R"({"check":3})"), std::nullopt);
}

class StatedMerge : public testing::StyleDb {
protected:
    Result<bool> merge(StatedRuleInput in, std::int64_t now = 5000) {
        return db_->write([&](db::Connection& c) { return merge_stated_rule(c, in, now); });
    }
    std::vector<std::string> rows(const std::string& where = "1") {
        return db_->read([&](db::Connection& c) {
            return db::testing::strings(c, "SELECT bullet || '|' || COALESCE(invalid_at,'-') || '|' || updated_at || '|' || "
                                           "COALESCE(spec,'-') FROM style_notes WHERE " + where + " ORDER BY note_id");
        });
    }
    std::int64_t count(const std::string& sql) {
        return db_->read([&](db::Connection& c) { return db::testing::count(c, sql); });
    }
};

TEST_F(StatedMerge, RefreshRefineAndRestate) {
    // Empty after clean-up: nothing written.
    EXPECT_FALSE(*merge({.surface = "\u200B \u200E", .bullet = "keep it short"}));
    EXPECT_FALSE(*merge({.surface = "mail", .bullet = "   "}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes"), 0);

    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "avoid exclamation marks"}, 100));
    // Same words in another case and spacing: refreshed, and a sleeping rule wakes.
    sql("UPDATE style_notes SET dormant_at = 150, dormant_reason = 'decay'");
    EXPECT_FALSE(*merge({.surface = "MAIL", .bullet = "Avoid   Exclamation marks"}, 200));
    EXPECT_EQ(rows(), (std::vector<std::string>{"avoid exclamation marks|-|200|-"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE dormant_at IS NULL"), 1);

    // A fuller restatement replaces the rule it extends...
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "avoid exclamation marks in work email"}, 300));
    EXPECT_EQ(rows(), (std::vector<std::string>{"avoid exclamation marks|300|200|-",
                                                 "avoid exclamation marks in work email|-|300|-"}));
    // ...and a shorter one only refreshes the stored rule.
    EXPECT_FALSE(*merge({.surface = "mail", .bullet = "avoid exclamation marks"}, 400));
    EXPECT_EQ(rows("invalid_at IS NULL"), (std::vector<std::string>{"avoid exclamation marks in work email|-|400|-"}));

    // Different numbers and opposite negation keep both rules.
    EXPECT_TRUE(*merge({.surface = "chat", .bullet = "keep replies under 5 sentences"}));
    EXPECT_TRUE(*merge({.surface = "chat", .bullet = "keep replies under 3 sentences"}));
    EXPECT_TRUE(*merge({.surface = "chat", .bullet = "use emoji in replies"}));
    EXPECT_TRUE(*merge({.surface = "chat", .bullet = "never use emoji in replies"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE surface='chat' AND invalid_at IS NULL"), 4);
}

TEST_F(StatedMerge, SpecsAreCheckedAndOneRulePerCheckIsKept) {
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "keep replies short", .spec = R"({"check":"no_emoji"})"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"keep replies short|-|5000|-"}));
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "never say circle back",
                        .spec = R"({"check":"ban_phrase","phrase":"circle back"})"}, 6000));
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "do not write Circle Back anywhere",
                        .spec = R"({"check":"ban_phrase","phrase":"Circle Back"})"}, 7000));
    EXPECT_EQ(rows("bullet LIKE '%ircle%'"),
              (std::vector<std::string>{R"(never say circle back|7000|6000|{"check":"ban_phrase","phrase":"circle back"})",
                                        R"(do not write Circle Back anywhere|-|7000|{"check":"ban_phrase","phrase":"Circle Back"})"}));
}

TEST_F(StatedMerge, CapRetiresTheOldestRuleOfTheSurface) {
    const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                           "golf", "hotel", "india", "juliet", "kilo", "lima"};
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(*merge({.surface = "mail", .bullet = std::string(words[i]) + " rule"}, 100 + i));
    EXPECT_TRUE(*merge({.surface = "Mail", .bullet = "mike rule"}, 500));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE invalid_at IS NULL"), 12);
    EXPECT_EQ(rows("invalid_at IS NOT NULL"), (std::vector<std::string>{"alpha rule|500|100|-"}));
    // When the oldest is asleep, it is the one retired and 12 active remain.
    sql("UPDATE style_notes SET dormant_at = 1 WHERE bullet = 'bravo rule'");
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "november rule"}, 600));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE invalid_at IS NOT NULL"), 1);
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "oscar rule"}, 700));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE invalid_at IS NULL AND dormant_at IS NULL"), 13);
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE bullet='bravo rule' AND invalid_at = 700"), 1);
}

TEST_F(StatedMerge, TombstonesRefuseUnlessTheUserStatesTheRuleAgain) {
    sql("INSERT INTO style_deleted(source, surface, bullet, deleted_at) VALUES "
        "('stated','All Surfaces','never use emoji',1), ('stated','mail','Never use emoji!',2), "
        "('stated','slack','never use emoji',3)");
    auto dl = db_->read([&](db::Connection& c) { return list_deleted_bullets(c, "elsewhere"); });
    ASSERT_TRUE(dl.has_value()) << dl.error().to_string();
    EXPECT_EQ(*dl, (std::vector<std::string>{"never use emoji"}));
    EXPECT_FALSE(*merge({.surface = "mail", .bullet = "never use emoji", .origin = "edit_instruction"}));
    EXPECT_FALSE(*merge({.surface = "elsewhere", .bullet = "never use emoji", .origin = "edit_instruction"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes"), 0);
    EXPECT_TRUE(*merge({.surface = "mail", .bullet = "never use emoji", .origin = "settings"}));
    // The tombstones of the surface and of all surfaces are gone; another surface keeps its own.
    EXPECT_EQ(db_->read([&](db::Connection& c) { return db::testing::strings(c, "SELECT surface FROM style_deleted"); }),
              (std::vector<std::string>{"slack"}));
}

TEST_F(StatedMerge, NestsInACallersTransactionAndCutsLongTexts) {
    const std::string surface = std::string(199, 's') + "\xC3\xA9";  // 201 bytes, the last character straddles 200
    auto r = db_->write([&](db::Connection& c) -> Result<bool> {
        TW_TRY(c.exec("BEGIN"));
        TW_TRY(c.exec("INSERT INTO meta(key,value) VALUES('caller','kept')"));
        auto merged = merge_stated_rule(c, {.surface = surface, .bullet = "one rule here"}, 10);
        TW_TRY(c.exec("COMMIT"));
        return merged;
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(count("SELECT length(CAST(surface AS BLOB)) FROM style_notes"), 199);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key='caller'"), 1);
}

}  // namespace
}  // namespace tarnwick::style
