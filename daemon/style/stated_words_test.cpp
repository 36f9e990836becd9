#include "daemon/style/stated_words.h"

#include <gtest/gtest.h>

#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

TEST(StatedWords, StyleRuleTestLeansTowardsKeeping) {
    struct Case {
        std::string text;
        bool want;
    } cases[] = {
        {"", true},
        {"  ,;!? ", true},
        {"Never mention the dashboard in replies", true},  // a style word wins over a product word
        {"Move the settings button to the sidebar", false},
        {"Use voice dictation for notes", false},  // "voice" then a voice-input noun does not count
        {"Use voice notes in the sidebar", false},
        {"Use voice and tone in the sidebar", true},
        {"Fix the API latency", false},
        {"Always be nice", true},
        {"sign-offs are banned at work", true},
        {"UI/UX copy", false},
        {"Dashboards-only", true},  // one hyphenated word, not a product word
        {"Skriv kortare meningar", true},
        {"KEEP THE TOOLBAR COMPACT", false},  // lower-cased before matching
        {"Skicka till databasen", true},     // whole words only: no product word
    };
    for (const auto& c : cases) EXPECT_EQ(is_style_rule(c.text), c.want) << c.text;
}

TEST(StatedWords, SplitWordsKeepsHyphensAndLetters) {
    EXPECT_EQ(split_words("sign-off, \xC3\xA4r 3rd--x!"), (std::vector<std::string>{"sign-off", "\xC3\xA4r", "3rd--x"}));
    EXPECT_TRUE(split_words(" .. ").empty());
}

TEST(StatedWords, CurrentMessagePhrases) {
    struct Case {
        std::string text;
        bool want;
    } cases[] = {
        {"Make THIS EMAIL shorter", true},
        {"Shorten this messages list", true},  // a plain substring: the phrase may start a longer word
        {"G\xC3\xB6r det h\xC3\xA4r meddelandet kortare", true},
        {"Keep messages short", false},
        {"Never use the current tense", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions_current_message(c.text), c.want) << c.text;
}

class StatedOrigin : public testing::StyleDb {};

TEST_F(StatedOrigin, AnyStatedRowOfTheOriginCountsAndTheOriginIsPartOfTheKey) {
    add({.surface = "mail", .bullet = "Be brief", .origin = "edit_instruction", .invalid_at = 5});
    db_->write([&](db::Connection& c) {
        db::testing::exec(c, "UPDATE style_notes SET origin_id = 'o1'");
        return 0;
    });
    db_->read([&](db::Connection& c) {
        EXPECT_EQ(stated_origin_exists(c, "edit_instruction", "o1"), true);  // retired long ago still counts
        EXPECT_EQ(stated_origin_exists(c, "typed_aside", "o1"), false);
        EXPECT_EQ(stated_origin_exists(c, "edit_instruction", "o2"), false);
        return 0;
    });
}

}  // namespace
}  // namespace tarnwick::style
