#include "daemon/style/stated_sweep.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/llm/provider.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

class StatedSweep : public testing::StyleDb {
protected:
    void SetUp() override {
        StyleDb::SetUp();
        llm::LlmSettings s;
        s.llm_provider = "openai_compat";
        s.llm_base_url = server.base_url();
        auto p = llm::llm_provider_from_config("k", s);
        ASSERT_TRUE(p.has_value());
        provider = std::make_unique<llm::LlmProvider>(std::move(*p));
        veto = VetoModel{provider.get(), "classifier", ""};
    }
    void reply(const std::string& text) { server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(text, 10))); }
    std::vector<std::string> live_learned() {
        return db_->read([](db::Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare("SELECT surface || '|' || bullet FROM style_notes WHERE source = 'learned' AND "
                                "invalid_at IS NULL ORDER BY note_id");
            while (st && *st->step()) out.push_back(*st->text(0));
            return out;
        });
    }

    FakeModelServer server;
    std::unique_ptr<llm::LlmProvider> provider;
    VetoModel veto;
};

TEST_F(StatedSweep, ContradictingLearnedRulesAreRetiredPerSurface) {
    auto gate = read_sweep_gate(*db_);
    ASSERT_TRUE(gate.has_value());
    EXPECT_FALSE(gate->marker_present);
    EXPECT_FALSE(gate->both_tiers_live);
    // No stated rule: nothing to compare, no model call.
    add({.source = "learned", .surface = "Slack", .bullet = "Open with a cheerful greeting"});
    auto n = sweep_learned_against_stated(*db_, veto, {});
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(server.request_count(), 0u);

    add({.source = "stated", .surface = "all surfaces", .bullet = "Never open with a greeting"});
    add({.source = "learned", .surface = "slack", .bullet = "Keep it under three lines"});
    add({.source = "learned", .surface = "www.slack", .bullet = "Sign with initials"});
    ASSERT_TRUE(read_sweep_gate(*db_)->both_tiers_live);
    // "Slack" and "slack" form one group; "www.slack" its own.
    reply(R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"opposite"},{"a":1,"b":2,"kind":"duplicate","why":"d"}]})");
    reply(R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"r"},{"id":1,"joint_message":"x","relation":"duplicate","reason":"r"}]})");
    reply(R"({"conflicts":[]})");
    std::vector<std::pair<std::string, EventProps>> events;
    n = sweep_learned_against_stated(*db_, veto, [&](std::string_view name, EventProps p) { events.emplace_back(name, p); });
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(live_learned(), (std::vector<std::string>{"slack|Keep it under three lines", "www.slack|Sign with initials"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, (EventProps{{"surface_kind", "surface"}, {"tier", "learned"}, {"via", "sweep"}}));
    const auto first = server.requests().at(0).json()["messages"].back()["content"].get<std::string>();
    EXPECT_NE(first.find("0. Never open with a greeting\n1. Open with a cheerful greeting\n2. Keep it under three lines"),
              std::string::npos);

    ASSERT_TRUE(write_sweep_marker(*db_, kStatedSweepKey, 5).has_value());
    EXPECT_TRUE(read_sweep_gate(*db_)->marker_present);
}

TEST_F(StatedSweep, AFailedSurfaceFailsTheRunAfterTheOthers) {
    add({.source = "stated", .surface = "all surfaces", .bullet = "Never open with a greeting"});
    add({.source = "learned", .surface = "alpha", .bullet = "Open with a cheerful greeting"});
    add({.source = "learned", .surface = "beta", .bullet = "Open with hello"});
    reply("not json at all");  // alpha: the check fails
    reply(R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"opposite"}]})");
    reply(R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"r"}]})");
    auto n = sweep_learned_against_stated(*db_, veto, {});
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "1 of 2 surface(s) could not be scanned (1 rule(s) retired)");
    EXPECT_EQ(live_learned(), (std::vector<std::string>{"alpha|Open with a cheerful greeting"}));
}

}  // namespace
}  // namespace tarnwick::style
