#include "daemon/style/stated_instruction.h"

#include "base/blocking.h"
#include "base/log.h"
#include "daemon/style/stated_task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using nlohmann::json;
using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

class StatedFlow : public testing::StyleDb {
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
        rt.events = [this](std::string_view name, EventProps props) { events.emplace_back(std::string(name), props); };
    }
    void reply(const std::string& text) { server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(text, 10))); }
    std::vector<std::string> live(const std::string& surface) {
        return db_->read([&](db::Connection& c) {
            std::vector<std::string> out;
            auto notes = list_stated_rules_for_surface(c, surface);
            EXPECT_TRUE(notes.has_value());
            if (!notes) return out;
            for (const auto& n : *notes) out.push_back(n.surface + "|" + n.bullet);
            return out;
        });
    }
    std::int64_t count(const std::string& where) {
        return db_->read([&](db::Connection& c) { return *c.query_int("SELECT COUNT(*) FROM style_notes WHERE " + where); });
    }
    std::string prompt_of(std::size_t i) {
        return server.requests().at(i).json()["messages"].back()["content"].get<std::string>();
    }

    FakeModelServer server;
    std::unique_ptr<ClassifierSettings> cs;
    StatedRuntime rt;
    std::vector<std::pair<std::string, EventProps>> events;
};

TEST_F(StatedFlow, StatedRuleBecomesAScopedRuleAndARestatementSupersedesIt) {
    reply(R"({"rules":[{"kind":"format","scope":"this_surface","bullet":"Never use exclamation marks","check":"ban_phrase","arg":"!!"}]})");
    EXPECT_FALSE(classify_instruction(rt, *cs, "slack", "never use exclamation marks in Slack", "edit_instruction",
                                      text_origin_id("never use exclamation marks in Slack"), 1, std::nullopt));
    EXPECT_EQ(live("slack"), (std::vector<std::string>{"slack|Never use exclamation marks"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "style_rule_stored");
    EXPECT_EQ(events[0].second, (EventProps{{"scope", "this_surface"}, {"kind", "format"}, {"origin", "edit_instruction"},
                                            {"has_spec", "true"}, {"active_on_surface", "1-3"}}));
    EXPECT_NE(prompt_of(0).find("composing in \"slack\""), std::string::npos);

    // The user now asks for the opposite: the classifier gives a rule, the
    // conflict check finds the pair, the verification confirms it.
    events.clear();
    reply(R"({"rules":[{"kind":"tone","scope":"all","bullet":"Use exclamation marks freely"}]})");
    reply(R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"opposite"}]})");
    reply(R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"one bans, one asks"}]})");
    EXPECT_FALSE(classify_instruction(rt, *cs, "slack", "actually, use exclamation marks freely", "edit_instruction",
                                      "o2", 1, std::nullopt));
    // Scope "all" without a cross-surface phrase stays on the surface.
    EXPECT_EQ(live("slack"), (std::vector<std::string>{"slack|Use exclamation marks freely"}));
    EXPECT_EQ(count("source='stated' AND bullet='Never use exclamation marks' AND invalid_at IS NOT NULL"), 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "style_rule_superseded");
    EXPECT_EQ(events[1].second, (EventProps{{"kind", "contradiction"}, {"scope", "this_surface"}}));
    EXPECT_NE(prompt_of(2).find("0. Never use exclamation marks\n1. Use exclamation marks freely"), std::string::npos);
}

TEST_F(StatedFlow, NoRuleFailuresAndStrikes) {
    // No durable preference: a tombstone marks the origin as handled.
    reply(R"({"rules":[]})");
    EXPECT_FALSE(classify_instruction(rt, *cs, "slack", "make this shorter please", "edit_instruction", "o1", 1,
                                      std::nullopt));
    EXPECT_EQ(count("origin_id='o1' AND bullet='[no rule]' AND invalid_at IS NOT NULL"), 1);
    EXPECT_TRUE(events.empty());

    // A failed call leaves the instruction for later and writes nothing.
    server.push(fake_llm::json_reply(400, R"({"error":{"message":"bad request"}})"));
    EXPECT_TRUE(classify_instruction(rt, *cs, "slack", "never say hi", "edit_instruction", "o2", 1, std::nullopt));
    EXPECT_EQ(count("origin_id='o2'"), 0);

    // Unreadable replies: retried twice, retired at the third.
    for (int i = 0; i < 3; ++i) reply("I think the user wants short replies.");
    EXPECT_TRUE(classify_instruction(rt, *cs, "slack", "keep it short", "edit_instruction", "o3", 1, std::nullopt));
    EXPECT_TRUE(classify_instruction(rt, *cs, "slack", "keep it short", "edit_instruction", "o3", 1, std::nullopt));
    EXPECT_FALSE(classify_instruction(rt, *cs, "slack", "keep it short", "edit_instruction", "o3", 1, std::nullopt));
    EXPECT_EQ(count("origin_id='o3' AND bullet='[no rule]'"), 1);
}

TEST_F(StatedFlow, RepeatsArePromotedAndRestatementsTouch) {
    const auto old = add({.surface = "slack", .bullet = "No greetings", .updated_at = 100});
    HearingContext ctx;
    auto active = db_->read([&](db::Connection& c) { return list_stated_rules_for_surface(c, "slack"); });
    ASSERT_TRUE(active.has_value());
    ctx.active_rules = std::move(*active);
    // Put to sleep after it was shown: the restatement wakes it.
    sql("UPDATE style_notes SET dormant_at = 50, dormant_reason = 'decay' WHERE note_id = " + std::to_string(old));
    ctx.earlier = {{"skip the hello", {{std::string("k1"), 1000}}}};
    ctx.own = {std::string("k2"), 5000};
    // First hearing: restates rule A and earlier instruction 1, no rules;
    // two episodes make a repeat hearing, which gives a rule.
    reply(R"({"rules":[],"restates_prior":[1,0,9],"restates_rule":["a"," Z "]})");
    reply(R"({"rules":[{"kind":"Tone","bullet":"Open without a greeting"}]})");
    reply(R"({"conflicts":[]})");
    EXPECT_FALSE(classify_instruction(rt, *cs, "slack", "no hello at the start", "edit_instruction", "o9", 1, ctx));
    EXPECT_NE(prompt_of(0).find("  1. \"skip the hello\""), std::string::npos);
    EXPECT_NE(prompt_of(1).find("this same instruction 2 times"), std::string::npos);
    EXPECT_EQ(count("note_id=" + std::to_string(old) + " AND updated_at > 100 AND dormant_at IS NULL"), 1);
    EXPECT_EQ(count("bullet='Open without a greeting' AND kind='tone' AND surface='slack'"), 1);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"stated_rule_restated", "style_rule_stored", "style_rule_promoted"}));
    EXPECT_EQ(events.back().second, (EventProps{{"repeats", "2"}, {"scope", "this_surface"}, {"stored", "true"}}));
}

TEST_F(StatedFlow, QueuePassClassifiesRecordedEditInstructions) {
    const std::int64_t now = 2'000'000'000;
    sql("INSERT INTO inline_outputs(app, domain, instruction, output, created_at, mode) VALUES "
        "('Slack', '', 'never use exclamation marks in Slack', 'o', " + std::to_string(now - 10) + ", 'edit'),"
        "('Slack', '', 'too old an instruction here', 'o', " + std::to_string(now - 700000) + ", 'edit'),"
        "('Slack', '', 'hi', 'o', " + std::to_string(now - 20) + ", NULL)");
    reply(R"({"rules":[{"kind":"format","bullet":"Never use exclamation marks"}]})");
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(live("slack"), (std::vector<std::string>{"slack|Never use exclamation marks"}));
    EXPECT_EQ(count("origin_id='" + text_origin_id("too old an instruction here") + "' AND bullet='[no rule]'"), 1);
    EXPECT_EQ(server.request_count(), 1u);
    // The next pass finds everything handled and makes no call.
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now + 5));
    EXPECT_EQ(server.request_count(), 1u);
    // The same words typed again later restate the rule: touched, no call.
    sql("INSERT INTO inline_outputs(app, domain, instruction, output, created_at, mode) VALUES "
        "('Slack', '', 'Never use exclamation marks!', 'o', " + std::to_string(now + 100) + ", 'edit')");
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now + 200));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(count("bullet='Never use exclamation marks' AND updated_at = " + std::to_string(now + 200)), 1);
}

TEST_F(StatedFlow, StoreRetireAndSupersedeSelection) {
    const auto a = add({.surface = "slack", .bullet = "Be brief"});
    const auto all = add({.surface = "all surfaces", .bullet = "No emoji"});
    sql("INSERT INTO personalization_style(edit_id, original_source, original_surface, original_bullet, note_json, "
        "revision, enabled) VALUES (7, 'stated', 'slack', 'x', '{\"source\":\"stated\"}', 1, 1), "
        "(8, 'learned', 'slack', 'y', '{\"source\":\"learned\"}', 1, 1)");
    auto retired = db_->write([&](db::Connection& c) { return retire_stated_rule(c, {a, a, -7, -8, 999}, 50); });
    ASSERT_TRUE(retired) << retired.error().message();
    EXPECT_EQ(*retired, 2u);
    EXPECT_EQ(count("note_id=" + std::to_string(a) + " AND invalid_at=50"), 1);

    std::vector<StyleNote> stored(2);
    stored[0].note_id = a;
    stored[0].surface = "slack";
    stored[0].bullet = "Be  BRIEF";
    stored[1].note_id = all;
    stored[1].surface = "all surfaces";
    stored[1].bullet = "No emoji";
    const std::vector<ClassifiedRule> rules = {{"tone", "this_surface", "be brief", {}, {}},
                                               {"tone", "ALL", "Use emoji", {}, {}}};
    const std::vector<Conflict> pairs = {{0, 2, ConflictKind::Duplicate, ""},
                                         {1, 3, ConflictKind::Contradiction, ""},
                                         {0, 1, ConflictKind::Duplicate, ""}};
    // Same words again, and a surface rule against an every-surface rule:
    // nothing superseded.
    EXPECT_TRUE(select_superseded_rules(stored, rules, pairs).empty());
    stored[0].bullet = "Keep it short";
    EXPECT_EQ(select_superseded_rules(stored, rules, {{0, 2, ConflictKind::Duplicate, ""}, {0, 3, ConflictKind::Duplicate, ""}}),
              (std::vector<SupersededNote>{{"slack", a, ConflictKind::Duplicate}}));
}

// An instruction recorded while the stated-rules task is still starting
// (its output may be too short to be stored, so no later pass would find
// it) is kept and classified once the task is ready.
TEST_F(StatedFlow, InstructionsOfferedBeforeTheTaskIsReadyAreClassifiedWhenItStarts) {
    auto rt_ptr = std::make_shared<StatedRuntime>();
    rt_ptr->db = db_;
    StatedService service;
    service.offer("Slack", "", "never use exclamation marks in Slack");
    service.offer("Slack", "", "ok");  // not an instruction: dropped
    for (std::size_t i = 0; i < StatedService::kHeldOffers + 1; ++i)
        service.offer("Mail", "", "always sign as Sam, variant " + std::to_string(i));
    EXPECT_EQ(server.request_count(), 0u);

    reply(R"({"rules":[{"kind":"format","bullet":"Never use exclamation marks"}]})");
    server.set_default_text(R"({"rules":[]})");
    BlockingPool pool(1);
    service.start(rt_ptr, *cs, &pool);
    pool.join();
    // The Slack instruction was the oldest beyond the bound: it gave way.
    EXPECT_TRUE(live("slack").empty());
    EXPECT_EQ(server.request_count(), StatedService::kHeldOffers);
    EXPECT_EQ(count("origin_id = '" + text_origin_id("always sign as Sam, variant 1") + "'"), 1);
    EXPECT_EQ(count("origin_id = '" + text_origin_id("always sign as Sam, variant 0") + "'"), 0);
}

TEST_F(StatedFlow, AnInstructionOfferedBeforeStartBecomesARule) {
    auto rt_ptr = std::make_shared<StatedRuntime>();
    rt_ptr->db = db_;
    StatedService service;
    service.offer("Slack", "", "never use exclamation marks in Slack");
    reply(R"({"rules":[{"kind":"format","bullet":"Never use exclamation marks"}]})");
    BlockingPool pool(1);
    service.start(rt_ptr, *cs, &pool);
    pool.join();
    EXPECT_EQ(live("slack"), (std::vector<std::string>{"slack|Never use exclamation marks"}));
    EXPECT_EQ(server.request_count(), 1u);
}

// Recorded edit instructions with nothing in common, `n` of them, `age`
// seconds old at `now`.
std::vector<std::string> kQueueWords = {"amber", "basil", "cedar", "delta", "ember", "fjord", "gecko", "heron",
                                        "indigo", "jasper", "kelp", "lilac", "maple", "nectar", "onyx", "pecan",
                                        "quartz", "raven", "sable", "tulip", "umber", "violet", "walnut", "yarrow"};

class StatedQueue : public StatedFlow {
protected:
    void record(int n, std::int64_t now, std::int64_t age, int first = 0) {
        for (int i = first; i < first + n; ++i) {
            const std::string& w = kQueueWords.at(static_cast<std::size_t>(i));
            sql("INSERT INTO inline_outputs(app, domain, instruction, output, created_at, mode) VALUES ('Slack', '', '" +
                w + " " + w + "s " + w + "ish " + w + "ery', 'o', " + std::to_string(now - age - i) + ", 'edit')");
        }
    }
    std::vector<std::string> said;
    std::size_t observer = 0;
    void SetUp() override {
        StatedFlow::SetUp();
        observer = log::add_event_observer(log::Level::info, [this](log::Level, std::string_view target, std::string_view m) {
            if (target == "tarnwick_d::stated_rules" && m.find("deferred") != std::string_view::npos) said.emplace_back(m);
        });
    }
    void TearDown() override { log::remove_event_observer(observer); }
};

// One pass classifies at most 20 and asks to be woken again; the next pass
// takes the rest.
TEST_F(StatedQueue, APassClassifiesTwentyAndAsksForTheNextPass) {
    const std::int64_t now = 2'000'000'000;
    record(22, now, 10);
    server.set_default_text(R"({"rules":[]})");
    EXPECT_TRUE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_EQ(count("bullet='[no rule]'"), 20);
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(server.request_count(), 22u);
    EXPECT_EQ(count("bullet='[no rule]'"), 22);
}

// Instructions older than five minutes are a backlog with 60 classifications
// a run: the rest wait for the next start, said once a run.
TEST_F(StatedQueue, TheBacklogBudgetDefersTheRestAndSaysSoOnce) {
    const std::int64_t now = 2'000'000'000;
    record(3, now, 3600);
    server.set_default_text(R"({"rules":[]})");
    rt.backlog_spent = 59;
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(rt.backlog_spent.load(), 60u);
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(said, std::vector<std::string>{
                        "stated rules: backlog instruction(s) deferred to the next boot \xE2\x80\x94 run budget spent deferred=2 "
                        "limit=60"});
    // A fresh instruction is no backlog and still goes through.
    record(1, now, 10, 3);
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(server.request_count(), 2u);
}

// An instruction whose classification did not settle (the model failed)
// stops the walk: the ones after it wait for a later pass.
TEST_F(StatedQueue, AnUnsettledClassificationStopsThePass) {
    const std::int64_t now = 2'000'000'000;
    record(3, now, 10);
    server.push(fake_llm::json_reply(400, R"({"error":{"message":"bad request"}})"));
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(count("bullet='[no rule]'"), 0);
    server.set_default_text(R"({"rules":[]})");
    EXPECT_FALSE(instruction_queue_pass(rt, *cs, now));
    EXPECT_EQ(count("bullet='[no rule]'"), 3);
}

}  // namespace
}  // namespace tarnwick::style
