#include "daemon/style/dormancy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

class Dormancy : public testing::StyleDb {
protected:
    Result<std::vector<DormantRule>> demote() {
        return db_->write([&](db::Connection& c) { return demote_stale_stated_rules(c, kNow); });
    }
    void shown(std::int64_t note_id, std::int64_t output_id, std::int64_t at) {
        sql("INSERT INTO inline_impressions(output_id, note_id, rendered_at) VALUES (" + std::to_string(output_id) +
            "," + std::to_string(note_id) + "," + std::to_string(at) + ")");
    }
    std::vector<std::string> column(const std::string& q) {
        return db_->read([&](db::Connection& c) { return db::testing::strings(c, q); });
    }
};

TEST_F(Dormancy, PutsStaleStatedRulesToSleepOnce) {
    struct Case {
        const char* name;
        testing::NoteRow row;
        std::vector<std::int64_t> shown_at;  // rendered_at of inline_impressions rows
        const char* reason;                  // "" = stays awake
    };
    const std::int64_t yesterday = kNow - kDay;
    const std::int64_t old = kNow - 40 * kDay;
    const Case cases[] = {
        {"five rejections, never confirmed", {.surface = "mail", .bullet = "p1", .updated_at = yesterday, .rejections = 5},
         {}, "probation"},
        {"one confirmation outweighs nine rejections",
         {.surface = "mail", .bullet = "p2", .updated_at = yesterday, .impressions = 1, .confirmations = 1,
          .rejections = 9, .last_confirmed_at = yesterday},
         {}, ""},
        {"never shown never decays", {.surface = "mail", .bullet = "d0", .updated_at = old}, {}, ""},
        {"first shown, confirmed and updated long ago",
         {.surface = "mail", .bullet = "d1", .updated_at = old, .impressions = 2, .confirmations = 1,
          .last_confirmed_at = kNow - 31 * kDay},
         {kNow - 31 * kDay, kNow}, "decay"},
        {"first shown within the window",
         {.surface = "mail", .bullet = "d2", .updated_at = old, .impressions = 1}, {kNow - 29 * kDay}, ""},
        {"exactly at the window edge",
         {.surface = "mail", .bullet = "d3", .updated_at = kNow - kDecayWindowSeconds, .impressions = 1}, {}, ""},
        {"one second past the window edge",
         {.surface = "mail", .bullet = "d4", .updated_at = kNow - kDecayWindowSeconds - 1, .impressions = 1}, {},
         "decay"},
        {"recent confirmation renews",
         {.surface = "mail", .bullet = "d5", .updated_at = old, .impressions = 1, .confirmations = 1,
          .last_confirmed_at = yesterday},
         {}, ""},
        {"chat rules never sleep", {.surface = "mail", .bullet = "o1", .origin = "chat", .rejections = 9}, {}, ""},
        {"typed asides never sleep",
         {.surface = "mail", .bullet = "o2", .origin = "typed_aside", .rejections = 9}, {}, ""},
        {"settings rules do", {.surface = "mail", .bullet = "o3", .origin = "settings", .rejections = 9}, {},
         "probation"},
        {"edit instructions do", {.surface = "mail", .bullet = "o4", .origin = "edit_instruction", .rejections = 9},
         {}, "probation"},
        {"other origin spelling is not exempt", {.surface = "mail", .bullet = "o5", .origin = "Chat", .rejections = 9},
         {}, "probation"},
        {"learned tier untouched", {.source = "learned", .surface = "mail", .bullet = "t1", .rejections = 9}, {}, ""},
        {"retired untouched", {.surface = "mail", .bullet = "t2", .invalid_at = 5, .rejections = 9}, {}, ""},
        {"already dormant untouched", {.surface = "mail", .bullet = "t3", .dormant_at = 5, .rejections = 9}, {}, ""},
        {"no-rule marker untouched", {.surface = "", .bullet = "[no rule]", .rejections = 9}, {}, ""},
    };
    std::vector<std::int64_t> ids;
    std::int64_t output = 1;
    for (const auto& c : cases) {
        ids.push_back(add(c.row));
        for (auto at : c.shown_at) shown(ids.back(), output++, at);
    }

    auto demoted = demote();
    ASSERT_TRUE(demoted.has_value()) << demoted.error().to_string();
    std::size_t k = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const bool expected = std::string(c.reason) != "";
        if (!expected) continue;
        ASSERT_LT(k, demoted->size()) << c.name;
        const auto& r = (*demoted)[k++];
        EXPECT_EQ(r.note_id, ids[i]) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.dormant_at, kNow) << c.name;
        EXPECT_EQ(r.rejections, c.row.rejections) << c.name;
    }
    EXPECT_EQ(k, demoted->size());
    // The stored state agrees, and rows already asleep keep their first time.
    EXPECT_EQ(column("SELECT bullet || ':' || dormant_reason || ':' || dormant_at FROM style_notes "
                     "WHERE dormant_at IS NOT NULL ORDER BY note_id"),
              (std::vector<std::string>{"p1:probation:1800000000", "d1:decay:1800000000", "d4:decay:1800000000",
                                        "o3:probation:1800000000", "o4:probation:1800000000",
                                        "o5:probation:1800000000", "<null>"}));

    auto again = demote();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
}

TEST(DormantRuleEvent, ScopeIsAllOnlyForTheExactAllSurfacesSpelling) {
    DormantRule r{.note_id = 4, .surface = "all surfaces", .bullet = "b", .origin = "", .reason = "decay",
                  .updated_at = 1, .dormant_at = 2, .impressions = 3, .confirmations = 0, .rejections = 7};
    using Props = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(dormant_rule_properties(r), (Props{{"reason", "decay"},
                                                 {"origin", ""},
                                                 {"scope", "all"},
                                                 {"impressions", "3"},
                                                 {"confirmations", "0"},
                                                 {"rejections", "7"}}));
    r.surface = "All Surfaces";
    EXPECT_EQ(dormant_rule_properties(r)[2].second, "surface");
}

}  // namespace
}  // namespace tarnwick::style
