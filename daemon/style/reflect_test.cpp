#include "daemon/style/reflect.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/llm/provider.h"

#include "daemon/style/mining_task.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

TEST(Reflection, ChangeLinesShowTheFirstTenHunksWithCutSides) {
    std::vector<send_diff::SendHunk> hunks = {{"", "a", "b"}, {"", "gone", ""}, {"", "", "new"}, {"", "", ""},
                                              {"", std::string(200, 'x'), "y"}};
    for (int i = 0; i < 9; ++i) hunks.push_back({"", "r" + std::to_string(i), ""});
    const auto lines = change_lines(hunks);
    ASSERT_EQ(lines.size(), 9u);  // 10 looked at, one had both sides empty
    EXPECT_EQ(lines[0], "\"a\" \u2192 \"b\"");
    EXPECT_EQ(lines[1], "removed \"gone\"");
    EXPECT_EQ(lines[2], "added \"new\"");
    EXPECT_EQ(lines[3], "\"" + std::string(160, 'x') + "\u2026\" \u2192 \"y\"");
    EXPECT_EQ(lines.back(), "removed \"r4\"");
}

TEST(Reflection, PromptShowsEightPairsTheirChangesAndTheStandingInstructions) {
    std::vector<EditPair> pairs;
    pairs.push_back({"slack", "See you at ten.", "See you at ten!", 1});  // same once normalised
    pairs.push_back({"slack", "Quarterly numbers attached for review.", "lunch tomorrow? my treat", 2});
    pairs.push_back({"slack", "I just wanted to check in about the plan.", "I wanted to check in about the plan.", 3});
    // 1199 bytes of ASCII, then a two-byte letter across the 1200-byte mark.
    pairs.push_back({"slack", std::string(1199, 'a') + "\u00e9" + std::string(300, 'b'), "short", 4});
    for (int i = 5; i <= 12; ++i) pairs.push_back({"slack", "p" + std::to_string(i), "q" + std::to_string(i), i});

    const std::string p = reflection_prompt("slack", pairs, {});
    EXPECT_TRUE(p.starts_with("An AI writing assistant delivers rewrites into compose fields in \"slack\"."));
    EXPECT_NE(p.find("--- pair 8 ---"), std::string::npos);
    EXPECT_EQ(p.find("--- pair 9 ---"), std::string::npos);
    EXPECT_NE(p.find("--- pair 1 ---\nDELIVERED:\nSee you at ten.\n\nUSER_FINAL:\nSee you at ten!\n\n--- pair 2 ---\n"
                     "WHAT THE USER CHANGED: they discarded the delivered text and wrote their own \u2014 every word "
                     "of USER_FINAL is theirs.\n\nDELIVERED:\n"),
              std::string::npos);
    EXPECT_NE(p.find("--- pair 3 ---\nWHAT THE USER CHANGED (their own words \u2014 this is the signal):\n"
                     "- removed \"just\"\n\nDELIVERED:\n"),
              std::string::npos);
    EXPECT_NE(p.find("DELIVERED:\n" + std::string(1199, 'a') + "\n\nUSER_FINAL:\nshort"), std::string::npos);
    // Without standing instructions the rules request follows the pairs.
    EXPECT_NE(p.find("USER_FINAL:\nq8\n\nDerive at most 3 concise writing rules for \"slack\""), std::string::npos);
    EXPECT_TRUE(p.ends_with("If no reusable style preference is clear, reply {\"rules\": []}."));

    const std::string with = reflection_prompt("slack", {pairs[2]}, {" No emoji ", "  ", "Sign as Sam"});
    EXPECT_NE(with.find("USER_FINAL:\nI wanted to check in about the plan.\n\nThe user's STANDING INSTRUCTIONS for "
                        "this surface \u2014 stated explicitly by the user, and enforced elsewhere:\n- No emoji\n- "
                        "Sign as Sam\n\nThese standing instructions are AUTHORITATIVE."),
              std::string::npos);
    EXPECT_NE(with.find("emit nothing for that topic.\n\nDerive at most 3"), std::string::npos);
}

TEST(Reflection, RepliesAreReadStrictly) {
    using Rules = std::optional<std::vector<std::string>>;
    const std::vector<std::pair<const char*, Rules>> cases = {
        {R"({"rules": ["Be brief", "No emoji"]})", Rules{{"Be brief", "No emoji"}}},
        {"```json\n{\"rules\": [], \"note\": 1}\n```", Rules{std::vector<std::string>{}}},
        {R"([["Be brief"]])", Rules{{"Be brief"}}},
        {R"({"rules": ["Be brief"]} That is all.)", std::nullopt},
        {R"({"rules": "Be brief"})", std::nullopt},
        {R"({"rules": [1]})", std::nullopt},
        {R"({"rules": [], "rules": []})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(parse_reflection_reply(reply), want) << reply;
}

class ReflectionFlow : public testing::StyleDb {
protected:
    void SetUp() override {
        StyleDb::SetUp();
        llm::LlmSettings s;
        s.llm_provider = "openai_compat";
        s.llm_base_url = server.base_url();
        auto p = llm::llm_provider_from_config("k", s);
        ASSERT_TRUE(p.has_value());
        provider = std::make_unique<llm::LlmProvider>(std::move(*p));
        models = ReflectModels{VetoModel{provider.get(), "classifier", ""}, "reflector"};
    }
    void reply(const std::string& text) { server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(text, 10))); }
    void fail() { server.push(fake_llm::json_reply(400, R"({"error":{"message":"bad request"}})")); }
    std::int64_t sent_output(const std::string& app, std::int64_t at) {
        sql("INSERT INTO inline_outputs(app, domain, output, created_at, sent_text, sent_similarity, send_grade) "
            "VALUES ('" + app + "', '', 'Hi Lena, I just wanted to say the review moved to Thursday.', " +
            std::to_string(at) + ", 'Hi Lena, the review moved to Thursday.', 0.9, 'edited')");
        return db_->read([](db::Connection& c) { return *c.query_int("SELECT MAX(output_id) FROM inline_outputs"); });
    }
    std::int64_t count(const std::string& q) {
        return db_->read([&](db::Connection& c) { return *c.query_int(q); });
    }

    FakeModelServer server;
    std::unique_ptr<llm::LlmProvider> provider;
    ReflectModels models;
};

TEST_F(ReflectionFlow, OutcomesOfOneSurface) {
    const std::vector<EditPair> pairs = {{"slack", "I just wanted to say hi.", "Hey!", 1}};
    struct Case {
        std::function<void()> script;
        PairOutcome outcome;
        std::int64_t learned;  // learned notes of the surface afterwards
    };
    const std::vector<Case> cases = {
        {[&] { reply(R"({"rules": ["  ", "Open with \"Hey\".", "Be brief", "Skip filler", "Fourth"]})"); },
         PairOutcome::Consumed, 3},
        {[&] { reply(R"({"rules": [" "]})"); }, PairOutcome::Consumed, 3},
        {[&] { reply("Here are the rules: none."); }, PairOutcome::Failed, 3},
        {[&] { fail(); }, PairOutcome::Deferred, 3},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].script();
        EXPECT_EQ(reflect_surface(*db_, "slack", pairs, models, {}), cases[i].outcome) << "case " << i;
        EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE source = 'learned' AND surface = 'slack'"),
                  cases[i].learned)
            << "case " << i;
    }
    EXPECT_EQ(server.requests().at(0).json()["model"], "reflector");

    // A rule contradicting a standing instruction is vetoed before the merge.
    add({.surface = "slack", .bullet = "Never open with a greeting"});
    reply(R"({"rules": ["Open every message with a greeting"]})");
    reply(R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"opposite"}]})");
    reply(R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"r"}]})");
    EXPECT_EQ(reflect_surface(*db_, "slack", pairs, models, {}), PairOutcome::Consumed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM style_notes WHERE bullet = 'Open every message with a greeting'"), 0);
    const auto reflection = server.requests().at(server.request_count() - 3).json();
    EXPECT_EQ(reflection["model"], "reflector");
    EXPECT_NE(reflection["messages"].back()["content"].get<std::string>().find("- Never open with a greeting"),
              std::string::npos);
}

TEST_F(ReflectionFlow, APassAcknowledgesUntilADeferralAndBacksOff) {
    const std::int64_t now = 2'000'000'000;
    const auto a = sent_output("alpha", now - 300);
    const auto b = sent_output("beta", now - 200);
    const auto c = sent_output("gamma", now - 100);
    reply(R"({"rules": ["Drop filler words"]})");  // alpha
    fail();                                         // beta: deferred
    std::uint32_t deferrals = 3;
    EXPECT_EQ(style_mining_pass(*db_, models, {}, now, deferrals), 60);
    EXPECT_EQ(deferrals, 1u);  // alpha reset the count, beta's deferral raised it
    const auto mined = [&](std::int64_t id) {
        return count("SELECT COUNT(*) FROM inline_outputs WHERE mined_at IS NOT NULL AND output_id = " + std::to_string(id));
    };
    EXPECT_EQ(mined(a), 1);
    EXPECT_EQ(mined(b), 0);
    EXPECT_EQ(mined(c), 0);
    EXPECT_EQ(server.request_count(), 2u);  // gamma was not reflected on

    const std::vector<std::int64_t> delays = {reflection_backoff_secs(0), reflection_backoff_secs(1),
                                              reflection_backoff_secs(2), reflection_backoff_secs(3),
                                              reflection_backoff_secs(4), reflection_backoff_secs(9)};
    EXPECT_EQ(delays, (std::vector<std::int64_t>{60, 120, 240, 480, 900, 900}));
}

}  // namespace
}  // namespace tarnwick::style
