#include "daemon/style/language_sweep.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/provider.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;
using K = LanguageFix::Kind;

class LanguageSweep : public testing::StyleDb {
protected:
    void SetUp() override {
        StyleDb::SetUp();
        llm::LlmSettings s;
        s.llm_provider = "openai_compat";
        s.llm_base_url = server.base_url();
        auto p = llm::llm_provider_from_config("k", s);
        ASSERT_TRUE(p.has_value());
        provider = std::make_unique<llm::LlmProvider>(std::move(*p));
        model = VetoModel{provider.get(), "classifier", ""};
    }
    void reply(const std::string& text) { server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(text, 10))); }
    std::vector<StyleNote> group(const std::string& source) {
        return db_->read([&](db::Connection& c) {
            auto r = list_active_style_notes(c, std::string_view(source), std::nullopt);
            EXPECT_TRUE(r.has_value());
            return r ? *r : std::vector<StyleNote>{};
        });
    }
    std::vector<std::string> live(const std::string& source) {
        std::vector<std::string> out;
        for (const auto& n : group(source)) out.push_back(n.surface + "|" + n.bullet);
        return out;
    }
    std::string prompt_of(std::size_t i) {
        return server.requests().at(i).json()["messages"].back()["content"].get<std::string>();
    }

    FakeModelServer server;
    std::unique_ptr<llm::LlmProvider> provider;
    VetoModel model;
};

TEST(LanguagePrompt, ListsTheBatchNumberedFromOne) {
    const auto p = build_language_cleanup_prompt({"Writes in Swedish", "No emoji"});
    EXPECT_TRUE(p.starts_with("These are writing-style rules an assistant learned about a user."));
    EXPECT_NE(p.find("Rules:\n1. Writes in Swedish\n2. No emoji\n\nReply with ONLY a JSON object"), std::string::npos);
    EXPECT_TRUE(p.ends_with("If no rule chooses it, reply {\"changes\": []}."));
}

TEST_F(LanguageSweep, ApplyingRetiresRewritesAndRespectsTheUsersRules) {
    add({.source = "learned", .surface = "slack", .bullet = "Writes in Swedish"});
    add({.source = "learned", .surface = "slack", .bullet = "Lowercase, writes in English"});
    add({.source = "learned", .surface = "slack", .bullet = "Casual tone, svarar på svenska"});
    add({.source = "learned", .surface = "slack", .bullet = "Keep it casual"});
    add({.source = "learned", .surface = "slack", .bullet = "Short replies in German, no sign-off"});
    add({.source = "learned", .surface = "slack", .bullet = "French replies"});
    sql("INSERT INTO style_deleted(source, surface, bullet, deleted_at) VALUES ('learned', 'all surfaces', "
        "'No sign-off', 1)");
    auto g = group("learned");
    ASSERT_EQ(g.size(), 6u);
    // The user edits the last rule while the model answers.
    sql("UPDATE style_notes SET bullet = 'French replies please' WHERE bullet = 'French replies'");
    const std::vector<LanguageFix> fixes = {
        {K::retire, ""},          {K::rewrite, "Lowercase"},  {K::rewrite, "keep it  CASUAL"},
        {K::keep, ""},            {K::rewrite, "No sign-off"}, {K::retire, ""},
    };
    auto n = apply_language_changes(*db_, g, fixes, 777);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 4u);
    // Rewriting to a staying rule's words or to a deleted rule retires.
    EXPECT_EQ(live("learned"), (std::vector<std::string>{"slack|Lowercase", "slack|Keep it casual",
                                                          "slack|French replies please"}));
    auto bad = apply_language_changes(*db_, g, {fixes[0]}, 778);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "language cleanup: 1 outcomes for 6 rules");
}

TEST_F(LanguageSweep, CleaningBatchesTenRulesAGroupAndCountsFailures) {
    auto gate = read_language_sweep_gate(*db_);
    ASSERT_TRUE(gate.has_value());
    EXPECT_FALSE(gate->has_rules);
    for (int i = 1; i <= 23; ++i)
        add({.source = "learned", .surface = i % 2 ? "Slack" : "slack", .bullet = "Rule number " + std::to_string(i)});
    add({.source = "observed", .surface = "mail", .bullet = "Replies in Dutch"});
    ASSERT_TRUE(read_language_sweep_gate(*db_)->has_rules);
    reply(R"({"changes": [{"rule": 2, "rewritten": ""}]})");
    reply("```json\n{\"changes\": []}\n```");
    reply(R"({"changes": [{"rule": 3, "rewritten": "Rule three"}]})");
    reply(R"({"changes": [{"rule": 2, "rewritten": ""}]} and that is all)");  // mail: unusable
    auto n = clean_language_rules(*db_, model);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "1 surface(s) could not be cleaned (2 rule(s) changed)");
    EXPECT_EQ(server.request_count(), 4u);
    EXPECT_NE(prompt_of(2).find("Rules:\n1. Rule number 21\n2. Rule number 22\n3. Rule number 23\n\n"), std::string::npos);
    EXPECT_EQ(group("learned").size(), 22u);
    EXPECT_EQ(live("observed"), (std::vector<std::string>{"mail|Replies in Dutch"}));
}

}  // namespace
}  // namespace tarnwick::style
