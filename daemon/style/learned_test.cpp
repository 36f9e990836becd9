#include "daemon/style/learned.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "daemon/db/template_feedback.h"
#include "daemon/db/test_support.h"
#include "daemon/style/dormancy.h"
#include "daemon/style/notes.h"
#include "daemon/style/test_support.h"

namespace tarnwick::style {
namespace {

constexpr std::int64_t kLearnedDay = 86400;
constexpr std::int64_t kLearnedNow = 1000 * kLearnedDay;

class LearnedTier : public testing::StyleDb {
protected:
    LearnedMergeCounts merge(const std::string& surface, std::vector<std::string> bullets, std::int64_t now = kLearnedNow) {
        auto r = db_->write([&](db::Connection& c) { return merge_learned_rules(c, surface, bullets, now); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r.value_or(LearnedMergeCounts{});
    }
    std::vector<std::string> rows(const std::string& where = "1") {
        return db_->read([&](db::Connection& c) {
            return db::testing::strings(c, "SELECT bullet || '|' || corroborations FROM style_notes WHERE source='learned' AND " +
                                               where + " ORDER BY note_id");
        });
    }
    void fill_eight(std::int64_t votes, std::int64_t updated) {
        const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
        for (auto w : words)
            add({.source = "learned", .surface = "mail", .bullet = std::string("prefer ") + w + " wording",
                 .updated_at = updated});
        sql("UPDATE style_notes SET corroborations = " + std::to_string(votes));
    }
};

TEST_F(LearnedTier, CapOfEightEvictsWeakRulesOrDropsTheNewOne) {
    // All eight well corroborated: the new text is dropped.
    fill_eight(2, kLearnedNow - 10 * kLearnedDay);
    auto c = merge("mail", {"sign off with initials only"});
    EXPECT_EQ(c.dropped, 1u);
    EXPECT_EQ(c.inserted, 0u);
    EXPECT_EQ(rows().size(), 8u);

    // One vote, settled for 4 days versus a lint rule settled for 5: the lint rule goes.
    sql("UPDATE style_notes SET corroborations = 1, updated_at = " + std::to_string(kLearnedNow - 4 * kLearnedDay) +
        " WHERE bullet = 'prefer alpha wording'");
    sql("UPDATE style_notes SET corroborations = 1, updated_at = " + std::to_string(kLearnedNow - 5 * kLearnedDay) +
        ", bullet = 'When messaging Jane Doe, prefer bravo wording' WHERE bullet = 'prefer bravo wording'");
    // A one-vote rule updated two days ago is still settling and never evicted.
    sql("UPDATE style_notes SET corroborations = 1, updated_at = " + std::to_string(kLearnedNow - 2 * kLearnedDay) +
        " WHERE bullet = 'prefer charlie wording'");
    c = merge("MAIL", {"sign off with initials only"});
    EXPECT_EQ(c.evicted, 1u);
    EXPECT_EQ(c.inserted, 1u);
    EXPECT_TRUE(rows("bullet LIKE '%Jane%'").empty());
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].name, "style_rule_evicted");
    EXPECT_EQ(c.events[0].properties[1].second, "lint");

    // Next: the alpha rule (one vote, 4 days) goes with reason low_corroboration.
    c = merge("mail", {"write dates as iso numbers"});
    EXPECT_EQ(c.evicted, 1u);
    EXPECT_TRUE(rows("bullet = 'prefer alpha wording'").empty());
    EXPECT_EQ(c.events.at(0).properties[1].second, "low_corroboration");
    // Now only the settling charlie rule has one vote: dropped.
    c = merge("mail", {"use british spelling everywhere"});
    EXPECT_EQ(c.dropped, 1u);
    EXPECT_EQ(rows().size(), 8u);
}

TEST_F(LearnedTier, CorroborationPicksTheBestNearMatchAndDedupesTheBatch) {
    auto a = merge("mail", {"Keep  replies short", "keep replies SHORT", "start with the answer"});
    EXPECT_EQ(a.inserted, 2u);
    auto b = merge("mail", {"keep replies short"});
    EXPECT_EQ(b.corroborated, 1u);
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_EQ(b.events[0].name, "style_rule_corroborated");
    EXPECT_EQ(b.events[0].properties[1].second, "2");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Keep  replies short|2", "start with the answer|1"}));
    // A candidate inserted early in a call is corroborated by a near match later in the same call.
    auto c = merge("slack", {"always start replies with the answer first", "always start replies with the answer"});
    EXPECT_EQ(c.inserted, 1u);
    EXPECT_EQ(c.corroborated, 1u);
    // A text the user deleted is refused.
    sql("INSERT INTO style_deleted(source, surface, bullet, deleted_at) VALUES ('learned','all surfaces','no bullet lists',1)");
    EXPECT_EQ(merge("mail", {"No bullet lists"}).inserted, 0u);
    // A surface of invisible characters only writes nothing.
    EXPECT_EQ(merge("\u200B ", {"anything at all"}).inserted, 0u);
}

TEST_F(LearnedTier, AgeingAllowsThirtyDaysAVoteUpToOneHundredTwenty) {
    struct Case {
        std::int64_t votes;
        std::int64_t age;
        bool gone;
    };
    const Case cases[] = {{1, 30 * kLearnedDay, false}, {1, 30 * kLearnedDay + 1, true}, {0, 30 * kLearnedDay + 1, true},
                          {3, 90 * kLearnedDay, false}, {3, 90 * kLearnedDay + 1, true}, {7, 120 * kLearnedDay, false},
                          {7, 120 * kLearnedDay + 1, true}};
    int i = 0;
    for (const auto& c : cases) {
        add({.source = "learned", .surface = "s" + std::to_string(i++), .bullet = "rule", .updated_at = kLearnedNow - c.age});
        sql("UPDATE style_notes SET corroborations = " + std::to_string(c.votes) + " WHERE note_id = last_insert_rowid()");
    }
    sql("UPDATE style_notes SET corroborations = 0 WHERE surface = 's2'");
    sql("UPDATE style_notes SET corroborations = 3 WHERE surface IN ('s3','s4')");
    sql("UPDATE style_notes SET corroborations = 7 WHERE surface IN ('s5','s6')");
    auto aged = db_->write([&](db::Connection& c) { return age_out_learned_notes(c, kLearnedNow); });
    ASSERT_TRUE(aged.has_value()) << aged.error().to_string();
    std::vector<std::string> surfaces;
    for (const auto& r : *aged) surfaces.push_back(r.surface);
    EXPECT_EQ(surfaces, (std::vector<std::string>{"s1", "s2", "s4", "s6"}));
    auto events = report_aged_out_notes(*aged);
    EXPECT_EQ(events.back().properties[2].second, "5-9");
    EXPECT_EQ(corroboration_bucket(0), "1");
    EXPECT_EQ(corroboration_bucket(10), "10+");
}

TEST_F(LearnedTier, ReplacementCarriesVotesAndRefusesOtherTiers) {
    add({.source = "learned", .surface = "mail", .bullet = "Keep replies short", .updated_at = kLearnedNow});
    sql("UPDATE style_notes SET corroborations = 5");
    add({.source = "learned", .surface = "slack", .bullet = "stay", .updated_at = kLearnedNow});
    auto r = db_->write([&](db::Connection& c) {
        return replace_learned_notes(c, "learned", "MAIL",
                                     {{"mail", "keep   REPLIES short", std::nullopt}, {"other", "new rule", 5}}, kLearnedNow);
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(rows(), (std::vector<std::string>{"stay|1", "keep   REPLIES short|5", "new rule|1"}));
    auto bad = db_->write([&](db::Connection& c) { return replace_learned_notes(c, "stated", std::nullopt, {}, kLearnedNow); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "unknown style-note source: stated");
}

TEST_F(LearnedTier, RejectionsCountOncePerRuleShown) {
    auto a = add({.surface = "mail", .bullet = "a"});
    auto b = add({.surface = "mail", .bullet = "b"});
    sql("INSERT INTO inline_impressions(output_id, note_id, rendered_at) VALUES (9," + std::to_string(a) + ",1),(9," +
        std::to_string(b) + ",1)");
    for (int i = 0; i < 2; ++i) {
        auto n = db_->write([&](db::Connection& c) { return db::count_rejection_for_output(c, 9); });
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 2);
    }
    auto none = db_->write([&](db::Connection& c) { return db::count_rejection_for_output(c, 77); });
    EXPECT_EQ(*none, 0);
    EXPECT_EQ(db_->read([&](db::Connection& c) { return db::testing::count(c, "SELECT SUM(rejections) FROM style_notes"); }), 4);
}

TEST_F(LearnedTier, DeletingARuleFindsEveryCopyWrittenDifferently) {
    auto a = add({.surface = "mail", .bullet = "  Keep it   SHORT "});
    add({.surface = "mail", .bullet = "keep it short."});
    auto c = add({.surface = "MAIL", .bullet = "keep it short"});
    add({.surface = "slack", .bullet = "keep it short"});
    add({.surface = "mail", .bullet = "   "});
    auto ids = db_->read([&](db::Connection& conn) -> Result<std::vector<std::int64_t>> {
        auto st = TW_TRY(conn.prepare("SELECT note_id, bullet FROM style_notes\nWHERE source = ?1 AND surface = ?2 COLLATE "
                                      "NOCASE AND invalid_at IS NULL"));
        TW_TRY(st.bind_all("stated", "mail"));
        return note_ids_matching_bullet(st, "keep it short");
    });
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{a, c}));
}

TEST_F(LearnedTier, OriginLookupAndTheViewWithEdits) {
    auto live = add({.surface = "mail", .bullet = "x", .updated_at = 10});
    sql("UPDATE style_notes SET origin='edit_instruction', origin_id='i1'");
    add({.surface = "", .bullet = "[no rule]", .updated_at = 30, .invalid_at = 30});
    sql("UPDATE style_notes SET origin='edit_instruction', origin_id='i1' WHERE bullet='[no rule]'");
    auto found = db_->read([&](db::Connection& c) { return find_note_by_origin(c, "i1"); });
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->live_note_ids, (std::vector<std::int64_t>{live}));
    EXPECT_EQ((*found)->latest_updated_at, 30);
    auto missing = db_->read([&](db::Connection& c) { return find_note_by_origin(c, "nope"); });
    EXPECT_FALSE(missing->has_value());

    sql("INSERT INTO personalization_style(edit_id, original_source, original_surface, original_bullet, note_json, enabled, "
        "revision) VALUES (3,'stated','mail','x','{\"note_id\":" + std::to_string(live) +
        ",\"source\":\"stated\",\"surface\":\"mail\",\"bullet\":\"y\",\"updated_at\":1}',0,2)");
    auto view = db_->read([&](db::Connection& c) { return list_style_notes_with_edits(c); });
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ((*view)["rules"].size(), 1u);
    EXPECT_EQ((*view)["rules"][0]["note"]["note_id"], -3);
    EXPECT_EQ((*view)["rules"][0]["enabled"], false);
    EXPECT_EQ((*view)["rules"][0]["revision"], 2);
}

}  // namespace
}  // namespace tarnwick::style
