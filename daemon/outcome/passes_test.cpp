#include "daemon/outcome/passes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/outcome/test_support.h"

namespace tarnwick::outcome {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

const std::string kLong =
    "Thanks for the update on the quarterly numbers, I will review the spreadsheet tonight and reply tomorrow.";
const std::string kShort = "Sounds good, see you at ten!";

struct Captured {
    std::vector<std::pair<std::string, EventProperties>> events;
    EventSink sink() {
        return [this](std::string_view name, EventProperties p) { events.emplace_back(std::string(name), std::move(p)); };
    }
    std::string prop(std::size_t i, const std::string& key) const {
        for (const auto& [k, v] : events.at(i).second)
            if (k == key) return v;
        return "<absent>";
    }
};

class Verdicts : public testing::OutcomeDb {};

TEST_F(Verdicts, DecisionRuleThresholds) {
    auto never = [] { return 0.0; };
    EXPECT_EQ(verdict_for(0.8, 10, never), "kept");
    EXPECT_EQ(verdict_for(0.79, 10, never), "edited");
    EXPECT_EQ(verdict_for(0.2999, 10, never), "reverted");
    EXPECT_EQ(verdict_for(0.9, 80, [] { return 0.45; }), "edited");
    EXPECT_EQ(verdict_for(0.9, 80, [] { return 0.25; }), "reverted");
    EXPECT_EQ(verdict_for(0.9, 80, [] { return 0.5; }), "kept");
    EXPECT_EQ(score_bucket(0.95), "verbatim");
    EXPECT_EQ(score_bucket(0.7), "light-edit");
    EXPECT_EQ(score_bucket(0.4), "heavy-edit");
    EXPECT_EQ(score_bucket(0.39), "rewritten");
    EXPECT_EQ(score_bucket(std::nullopt), "none");
    EXPECT_EQ(output_chars_bucket(80), "80-199");
    EXPECT_EQ(output_chars_bucket(500), "500+");
    EXPECT_EQ(latency_bucket(30000), "30s-2m");
    EXPECT_EQ(latency_bucket(600000), "10m+");
    EXPECT_EQ(latency_bucket(-5), "<30s");
}

TEST_F(Verdicts, JudgesFromLaterObservationsAndFeedsNotes) {
    const std::int64_t t = kNow - 4000;  // old enough that every verdict is final
    const auto kept = add_output({.app = "slack", .output = kLong, .created_at = t});
    const auto reverted = add_output({.app = "slack", .output = kShort, .created_at = t + 1});
    const auto sent_reverted = add_output({.app = "mail", .output = kShort, .created_at = t + 2, .sent_at = t + 50});
    const auto terminal = add_output({.app = "kitty", .output = kLong, .created_at = t + 3});
    const auto unseen = add_output({.app = "notes", .output = kLong, .created_at = t + 4});
    // The capture names the application with its capitals.
    add_snapshot("s1", "Slack", "Channel\n" + kLong + "\nother text", t + 60);
    add_snapshot("s2", "mail", "Inbox", t + 60);
    add_snapshot("s3", "kitty", kLong, t + 60);
    const auto n1 = add_note(), n2 = add_note();
    sql("INSERT INTO inline_impressions VALUES (" + std::to_string(kept) + "," + std::to_string(n1) + ",1), (" +
        std::to_string(reverted) + "," + std::to_string(n2) + ",1), (" + std::to_string(sent_reverted) + "," +
        std::to_string(n2) + ",1)");

    Captured c;
    auto r = verdict_pass(*db_, kNow, c.sink());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, 5u);
    auto verdict = [&](std::int64_t id) {
        return one("SELECT verdict || '/' || COALESCE(CAST(verdict_score AS TEXT), 'null') || '/' || verdict_v "
                   "FROM inline_outputs WHERE output_id = " + std::to_string(id));
    };
    EXPECT_EQ(verdict(kept), "kept/1.0/4");
    EXPECT_EQ(verdict(reverted), "reverted/0.0/4");
    EXPECT_EQ(verdict(sent_reverted), "kept/0.0/4");
    EXPECT_EQ(verdict(terminal), "unseen/null/4");
    EXPECT_EQ(verdict(unseen), "unseen/null/4");
    // n1 confirmed once (kept), n2 rejected once (reverted) and confirmed once (sent, so kept).
    EXPECT_EQ(one("SELECT confirmations || '/' || rejections || '/' || last_confirmed_at FROM style_notes WHERE note_id = " +
                  std::to_string(n1)),
              "1/0/" + std::to_string(kNow));
    EXPECT_EQ(one("SELECT confirmations || '/' || rejections FROM style_notes WHERE note_id = " + std::to_string(n2)),
              "1/1");
    ASSERT_EQ(c.events.size(), 5u);
    EXPECT_EQ(c.events[0].first, "inline_outcome");
    EXPECT_EQ(c.prop(0, "score_bucket"), "verbatim");
    EXPECT_EQ(c.prop(1, "score_bucket"), "rewritten");
    EXPECT_EQ(c.prop(2, "verdict"), "kept");
    EXPECT_EQ(c.prop(2, "sent"), "true");
    EXPECT_EQ(c.prop(3, "mode"), "untagged");
    EXPECT_EQ(c.prop(3, "arm"), "unassigned");
    EXPECT_EQ(c.prop(3, "length_hint_shown"), "none");
    EXPECT_EQ(c.prop(3, "latency"), "none");
    // Judged rows are never selected again.
    EXPECT_EQ(*verdict_pass(*db_, kNow), 0u);
}

TEST_F(Verdicts, SelectionWindowAndYoungUnsettledOutputs) {
    const auto too_young = add_output({.output = kShort, .created_at = kNow - 179});
    const auto young = add_output({.output = kShort, .created_at = kNow - 180});
    const auto oldest = add_output({.output = kShort, .created_at = kNow - 604800});
    const auto too_old = add_output({.output = kShort, .created_at = kNow - 604801});
    const auto superseded = add_output({.output = kShort, .created_at = kNow - 5000, .superseded_at = kNow - 10});
    // `young` has nothing to compare with and is under an hour old: left for a later pass.
    EXPECT_EQ(*verdict_pass(*db_, kNow), 1u);
    auto checked = [&](std::int64_t id) {
        return one("SELECT COALESCE(verdict, 'null') FROM inline_outputs WHERE output_id = " + std::to_string(id));
    };
    EXPECT_EQ(checked(too_young), "null");
    EXPECT_EQ(checked(young), "null");
    EXPECT_EQ(checked(oldest), "unseen");
    EXPECT_EQ(checked(too_old), "null");
    EXPECT_EQ(checked(superseded), "null");
    // A young output that is visibly kept settles at once.
    add_snapshot("k", "slack", "x " + kShort + " y", kNow - 100);
    EXPECT_EQ(*verdict_pass(*db_, kNow), 1u);
    EXPECT_EQ(checked(young), "kept");
}

TEST_F(Verdicts, SiteNarrowsObservations) {
    const std::int64_t t = kNow - 4000;
    const auto id = add_output({.app = "chrome", .domain = "www.www.mail.example.com", .output = kLong, .created_at = t});
    add_snapshot("a", "chrome", kLong, t + 10, "https://other.example.com/x");
    add_snapshot("b", "chrome", "inbox", t + 20, "  https://www.MAIL.example.com/inbox?x=1 ");
    EXPECT_EQ(*verdict_pass(*db_, kNow), 1u);
    EXPECT_EQ(one("SELECT verdict FROM inline_outputs WHERE output_id = " + std::to_string(id)), "reverted");
}

TEST_F(Verdicts, LaterObservationsWindowAndSites) {
    add_snapshot("a", "App", "at-after", 100);
    add_snapshot("b", "App", "inside", 150, "https://www.x.com/a");
    add_snapshot("c", "App", "at-until", 200, "http://x.com:8080/");
    // Outputs keep their application lower-cased while captures keep the
    // name as the desktop reports it: the name matches in any case.
    add_snapshot("d", "APP", "other-case", 160);
    auto read = [&](std::optional<std::string> site) {
        return db_->read([&](db::Connection& c) { return later_observations(c, "App", site, 100, 200); });
    };
    EXPECT_EQ(*read(std::nullopt), (std::vector<std::string>{"inside", "other-case", "at-until"}));
    EXPECT_EQ(*read(std::string("X.COM")), (std::vector<std::string>{"inside"}));
    EXPECT_EQ(*read(std::string("x.com:8080")), (std::vector<std::string>{"at-until"}));
    EXPECT_EQ(url_host(" https://www.A.com:1/p?q#f "), "A.com:1");
    EXPECT_EQ(url_host("WWW.a.com"), "WWW.a.com");
}

TEST_F(Verdicts, FailedUpdateStoresNothing) {
    const auto a = add_output({.output = kShort, .created_at = kNow - 4000});
    add_output({.output = kShort, .created_at = kNow - 3990});
    const auto note = add_note();
    sql("INSERT INTO inline_impressions VALUES (" + std::to_string(a) + "," + std::to_string(note) + ",1)");
    sql("CREATE TRIGGER boom BEFORE UPDATE OF verdict ON inline_outputs WHEN new.created_at = " +
        std::to_string(kNow - 3990) + " BEGIN SELECT RAISE(ABORT, 'boom'); END");
    Captured c;
    EXPECT_FALSE(verdict_pass(*db_, kNow, c.sink()).has_value());
    EXPECT_EQ(one("SELECT COUNT(*) FROM inline_outputs WHERE checked_at IS NOT NULL"), "0");
    EXPECT_EQ(one("SELECT rejections FROM style_notes"), "0");
    EXPECT_TRUE(c.events.empty());
}

class Survival : public testing::OutcomeDb {};

TEST_F(Survival, SettlesSendsAndScores) {
    const std::int64_t t = kNow - 3000;
    auto kept = [&](std::int64_t created, std::optional<std::int64_t> sent = std::nullopt, std::string app = "slack") {
        return add_output({.app = app, .output = kLong, .created_at = created, .sent_at = sent, .verdict = "kept",
                           .checked_at = created + 200});
    };
    const auto sent = kept(kNow - 60, kNow - 30);
    const auto survived = kept(t);
    const auto gone = kept(t - 1, std::nullopt, "mail");
    const auto young = kept(kNow - 2699, std::nullopt, "notes");
    const auto waiting = kept(kNow - 86400, std::nullopt, "docs");
    const auto unobserved = kept(kNow - 86401, std::nullopt, "docs");
    add_output({.output = kLong, .created_at = t, .verdict = "edited", .checked_at = t});
    add_snapshot("s1", "slack", kLong, t + 1801);
    add_snapshot("s2", "mail", "nothing here", t + 1900);
    add_snapshot("s3", "slack", "too early", t + 1800);

    Captured c;
    auto r = survival_pass(*db_, kNow, c.sink());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, 4u);
    auto survival = [&](std::int64_t id) {
        return one("SELECT COALESCE(survival, 'null') FROM inline_outputs WHERE output_id = " + std::to_string(id));
    };
    EXPECT_EQ(survival(sent), "sent");
    EXPECT_EQ(survival(survived), "survived");
    EXPECT_EQ(survival(gone), "gone");
    EXPECT_EQ(survival(young), "null");
    EXPECT_EQ(survival(waiting), "null");
    EXPECT_EQ(survival(unobserved), "unobserved");
    ASSERT_EQ(c.events.size(), 4u);
    EXPECT_EQ(c.events[0].first, "inline_outcome_survival");
    EXPECT_EQ(c.prop(0, "sent"), "true");
    EXPECT_EQ(c.prop(0, "verdict"), "kept");
}

class Repair : public testing::OutcomeDb {};

TEST_F(Repair, RunsOnceAndOnlyOnReverted) {
    const auto sent_terminal = add_output({.app = "kitty", .output = kLong, .created_at = 1, .sent_at = 5, .verdict = "reverted"});
    const auto terminal = add_output({.app = "gnome-terminal-server", .output = kLong, .created_at = 2, .verdict = "reverted"});
    const auto other = add_output({.app = "slack", .output = kLong, .created_at = 3, .verdict = "reverted"});
    const auto edited = add_output({.app = "kitty", .output = kLong, .created_at = 4, .verdict = "edited"});
    sql("UPDATE inline_outputs SET verdict_score = 0.1");
    auto r = verdict_retro_repair(*db_, kNow);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->first, 1);
    EXPECT_EQ((*r)->second, 1);
    auto row = [&](std::int64_t id) {
        return one("SELECT verdict || '/' || COALESCE(CAST(verdict_score AS TEXT), 'null') FROM inline_outputs "
                   "WHERE output_id = " + std::to_string(id));
    };
    EXPECT_EQ(row(sent_terminal), "kept/0.1");
    EXPECT_EQ(row(terminal), "unseen/null");
    EXPECT_EQ(row(other), "reverted/0.1");
    EXPECT_EQ(row(edited), "edited/0.1");
    EXPECT_EQ(one("SELECT value FROM meta WHERE key = 'inline_verdict_repair_v1'"), std::to_string(kNow));
    sql("UPDATE inline_outputs SET verdict = 'reverted' WHERE output_id = " + std::to_string(terminal));
    auto again = verdict_retro_repair(*db_, kNow + 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(row(terminal), "reverted/null");
}

TEST_F(Repair, PassRunsSweepWhateverThePassesReturned) {
    int swept = 0;
    std::int64_t at = 0;
    auto r = run_pass(*db_, kNow, {}, [&](std::int64_t now) {
        ++swept;
        at = now;
    });
    EXPECT_TRUE(r.verdicts.has_value());
    EXPECT_TRUE(r.survivals.has_value());
    EXPECT_EQ(swept, 1);
    EXPECT_EQ(at, kNow);
    sql("DROP TABLE inline_outputs");
    auto failed = run_pass(*db_, kNow, {}, [&](std::int64_t) { ++swept; });
    EXPECT_FALSE(failed.verdicts.has_value());
    EXPECT_FALSE(failed.survivals.has_value());
    EXPECT_EQ(swept, 2);
}

}  // namespace
}  // namespace tarnwick::outcome
