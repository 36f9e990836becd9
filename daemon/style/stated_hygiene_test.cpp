#include "daemon/style/stated_hygiene.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "base/log.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

StyleNote note(std::int64_t id, std::string surface, std::int64_t updated_at) {
    StyleNote n;
    n.note_id = id;
    n.source = "stated";
    n.surface = std::move(surface);
    n.bullet = "rule " + std::to_string(id);
    n.updated_at = updated_at;
    return n;
}

TEST(HygieneGroups, GlobalRulesJoinEverySurfaceGroup) {
    // One global rule and two rules on one surface: a single group of three.
    std::vector<StyleNote> rules = {note(1, "all surfaces", 1), note(2, "slack", 1), note(3, "slack", 1),
                                    note(4, "mail", 1)};
    auto groups = sweep_check_groups(rules);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].surface, "mail");
    EXPECT_EQ(groups[0].positions, (std::vector<std::size_t>{3, 0}));
    EXPECT_EQ(groups[1].surface, "slack");
    EXPECT_EQ(groups[1].positions, (std::vector<std::size_t>{1, 2, 0}));

    rules.push_back(note(5, "all surfaces", 1));
    groups = sweep_check_groups(rules);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].surface, "all surfaces");
    EXPECT_EQ(groups[0].positions, (std::vector<std::size_t>{0, 4}));
    // A lone surface rule with no global rule gets no group.
    EXPECT_TRUE(sweep_check_groups({note(1, "slack", 1)}).empty());
}

TEST(HygieneGroups, TheOlderRuleOfAConflictLoses) {
    struct Case {
        const char* name;
        std::vector<StyleNote> rules;
        ConflictKind kind;
        SweepMarks want;
    } cases[] = {
        {"older on one surface", {note(1, "slack", 100), note(2, "slack", 200)}, ConflictKind::Contradiction,
         {{1, SweepReason::contradiction}}},
        {"equal times: smaller id", {note(7, "slack", 100), note(3, "slack", 100)}, ConflictKind::Duplicate,
         {{3, SweepReason::duplicate}}},
        {"newer surface rule is an exception", {note(1, "slack", 300), note(2, "all surfaces", 200)},
         ConflictKind::Contradiction, {}},
        {"as new as the global rule stays too", {note(1, "slack", 200), note(2, "all surfaces", 200)},
         ConflictKind::Contradiction, {}},
        {"older surface rule goes", {note(1, "slack", 100), note(2, "all surfaces", 200)},
         ConflictKind::Contradiction, {{1, SweepReason::contradiction}}},
    };
    for (const auto& c : cases) {
        SweepMarks marks;
        const CheckGroup g{"slack", {0, 1}};
        mark_conflicts(c.rules, g, {{0, 1, c.kind, "why"}, {0, 5, c.kind, "out of range"}}, marks);
        EXPECT_EQ(marks, c.want) << c.name;
    }
    // A rule already marked keeps its first reason and shields its partner.
    SweepMarks marks{{1, SweepReason::one_shot}};
    mark_conflicts({note(1, "slack", 100), note(2, "slack", 200)}, {"slack", {0, 1}},
                   {{0, 1, ConflictKind::Contradiction, ""}}, marks);
    EXPECT_EQ(marks, (SweepMarks{{1, SweepReason::one_shot}}));
}

// Collects the stated-rules log lines while alive.
class LogLines {
public:
    LogLines() {
        log::set_event_hook(log::Level::info, [this](log::Level, std::string_view target, std::string_view msg) {
            std::lock_guard l(mu_);
            if (target == "tarnwick_d::stated_rules") lines_.push_back(std::string(msg));
        });
    }
    ~LogLines() { log::set_event_hook(log::Level::info, nullptr); }
    bool has(const std::string& part) {
        std::lock_guard l(mu_);
        for (const auto& x : lines_)
            if (x.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

class HygieneSweep : public testing::StyleDb {
protected:
    void SetUp() override {
        StyleDb::SetUp();
        llm::LlmSettings s;
        s.llm_provider = "openai_compat";
        s.llm_base_url = server.base_url();
        auto p = llm::llm_provider_from_config("k", s);
        ASSERT_TRUE(p.has_value());
        cs = std::make_unique<ClassifierSettings>(ClassifierSettings{std::move(*p), "m1", ""});
        rt.db = db_;
        rt.events = [this](std::string_view name, EventProps props) {
            events.push_back(std::string(name) + ":" + props.at(0).second);
        };
    }
    void reply(const std::string& text) { server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(text, 10))); }
    std::vector<std::string> live() {
        return db_->read([&](db::Connection& c) {
            return db::testing::strings(c, "SELECT bullet FROM style_notes WHERE source = 'stated' AND invalid_at IS "
                                           "NULL ORDER BY note_id");
        });
    }
    std::vector<std::string> marker() {
        return db_->read([&](db::Connection& c) {
            return db::testing::strings(c, "SELECT key FROM meta WHERE key = 'stated_sweep_v1'");
        });
    }

    const std::int64_t now = std::time(nullptr);
    FakeModelServer server;
    std::unique_ptr<ClassifierSettings> cs;
    StatedRuntime rt;
    std::vector<std::string> events;
};

TEST_F(HygieneSweep, RetiresConflictsOneShotsProductRulesAndOldBurstsOnce) {
    add({.surface = "slack", .bullet = "Never use exclamation marks", .updated_at = now - 500});
    add({.surface = "slack", .bullet = "Use exclamation marks freely", .updated_at = now - 100});
    add({.surface = "mail", .bullet = "Make THIS EMAIL shorter", .updated_at = now - 100});
    add({.surface = "mail", .bullet = "Move the settings button to the sidebar", .updated_at = now - 100});
    // Three "all surfaces" rules from edit instructions in one minute 15
    // days ago (one already retired still makes the burst), two in another.
    const std::int64_t old_minute = (now - 15 * 86400) / 60 * 60;
    add({.surface = "all surfaces", .bullet = "Be warm", .updated_at = old_minute + 1, .origin = "edit_instruction"});
    add({.surface = "all surfaces", .bullet = "Be brief", .updated_at = old_minute + 2, .origin = "edit_instruction"});
    add({.surface = "all surfaces",
         .bullet = "Be kind",
         .updated_at = old_minute + 3,
         .origin = "edit_instruction",
         .invalid_at = now - 10});
    add({.surface = "all surfaces", .bullet = "Sign with my first name", .updated_at = old_minute - 120,
         .origin = "edit_instruction"});
    add({.surface = "all surfaces", .bullet = "Keep replies short", .updated_at = old_minute - 119,
         .origin = "edit_instruction"});
    // Global group (four live global rules): no conflicts. Mail group: none.
    // Slack group: the pair of slack rules, confirmed.
    reply(R"({"conflicts":[]})");
    reply(R"({"conflicts":[]})");
    reply(R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"opposite"}]})");
    reply(R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"one bans, one asks"}]})");

    LogLines logs;
    run_boot_hygiene_sweep(rt, *cs);
    EXPECT_EQ(live(), (std::vector<std::string>{"Use exclamation marks freely", "Sign with my first name",
                                                "Keep replies short"}));
    EXPECT_EQ(events, (std::vector<std::string>{"style_rule_swept:contradiction", "style_rule_swept:one_shot",
                                                "style_rule_swept:not_style", "style_rule_swept:retro_burst",
                                                "style_rule_swept:retro_burst"}));
    EXPECT_TRUE(logs.has("stated rules: hygiene sweep retired 5 rule(s) active=8 calls=3 contradiction=1 duplicate=0 "
                         "not_style=1 one_shot=1 retro_burst=2"));
    EXPECT_EQ(marker(), (std::vector<std::string>{"stated_sweep_v1"}));

    // Done on this database: no model call, nothing changes.
    const auto calls = server.requests().size();
    add({.surface = "mail", .bullet = "Fix the API latency", .updated_at = now});
    run_boot_hygiene_sweep(rt, *cs);
    EXPECT_EQ(server.requests().size(), calls);
    EXPECT_EQ(live().size(), 4u);
}

TEST_F(HygieneSweep, AFailedCheckKeepsTheOtherRetirementsButNotTheMarker) {
    add({.surface = "slack", .bullet = "Be terse", .updated_at = now - 10});
    add({.surface = "slack", .bullet = "Be chatty", .updated_at = now - 5});
    add({.surface = "mail", .bullet = "Fix the API latency", .updated_at = now - 5});
    add({.surface = "all surfaces", .bullet = "Write in English", .updated_at = now - 5});
    // Mail group answers without conflicts; the slack group's call fails.
    reply(R"({"conflicts":[]})");
    server.push(fake_llm::json_reply(400, R"({"error":{"message":"bad request"}})"));
    LogLines logs;
    run_boot_hygiene_sweep(rt, *cs);
    EXPECT_EQ(live(), (std::vector<std::string>{"Be terse", "Be chatty", "Write in English"}));
    EXPECT_TRUE(logs.has("1 of 2 conflict check(s) failed (1 rule(s) retired)"));
    EXPECT_TRUE(marker().empty());

    // The next start sweeps again, and with no conflicts writes the marker.
    reply(R"({"conflicts":[]})");
    run_boot_hygiene_sweep(rt, *cs);
    EXPECT_EQ(marker(), (std::vector<std::string>{"stated_sweep_v1"}));
}

TEST_F(HygieneSweep, AFailingRetirementRetiresNothing) {
    add({.surface = "mail", .bullet = "Fix the API latency", .updated_at = now - 5});
    add({.surface = "mail", .bullet = "Make this email shorter", .updated_at = now - 5});
    db_->write([&](db::Connection& c) {
        // The second retirement fails inside the transaction.
        db::testing::exec(c, "CREATE TRIGGER no_retire BEFORE UPDATE OF invalid_at ON style_notes "
                             "WHEN NEW.bullet = 'Make this email shorter' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        return 0;
    });
    reply(R"({"conflicts":[]})");
    LogLines logs;
    run_boot_hygiene_sweep(rt, *cs);
    EXPECT_EQ(live().size(), 2u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(logs.has("stated rules: hygiene sweep failed"));
    EXPECT_TRUE(marker().empty());
}

}  // namespace
}  // namespace tarnwick::style
