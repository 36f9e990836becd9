// POST /style/replace with the stated-rule check of learned notes: a note
// that contradicts a standing instruction of its surface is dropped before
// the write, the rest are stored; the check is made only for learned notes
// and only with a model to make it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "daemon/server/routes.h"
#include "daemon/style/notes.h"
#include "daemon/style/routes.h"
#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"
#include "testing/test_routes.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

class ReplaceRoute : public testing::StyleDb {
protected:
    FakeModelServer model;
    server::RouteTable table;
    server::RouteContext ctx;

    void SetUp() override {
        StyleDb::SetUp();
        ASSERT_TRUE(register_routes(table));
        ctx.db = db_;
        auto cfg = std::make_shared<config::Config>(config::Config::defaults());
        cfg->llm_provider = "openai_compat";
        cfg->llm_base_url = model.base_url();
        cfg->llm_api_key = "k";
        ctx.settings = cfg;
        add({.surface = "slack.com", .bullet = "Always greet with hi"});
    }
    server::RouteResult post(const nlohmann::json& body) {
        const std::string text = body.dump();  // outlives the coroutine
        return tarnwick::testing::route_post(table, "/style/replace", text, ctx);
    }
    std::vector<std::pair<std::string, std::string>> stored(const char* source) {
        auto notes = db_->read([&](db::Connection& c) { return list_active_style_notes(c, source, std::nullopt); });
        EXPECT_TRUE(notes.has_value());
        std::vector<std::pair<std::string, std::string>> out;
        if (notes)
            for (auto& n : *notes) out.emplace_back(n.surface, n.bullet);
        std::sort(out.begin(), out.end());
        return out;
    }
    static nlohmann::json notes() {
        return {{{"surface", "slack.com"}, {"bullet", "Write hey rather than hi"}},
                {{"surface", "slack.com"}, {"bullet", "Keep messages brief"}},
                {{"surface", "mail"}, {"bullet", "Sign off with Best"}}};
    }
};

TEST_F(ReplaceRoute, ALearnedNoteContradictingAStatedRuleIsNotStored) {
    // One check for slack.com (the stated rule is index 0, the candidates
    // follow) and its verification; mail has no stated rule to ask about.
    auto reply = [](const char* text) { return fake_llm::sse_reply(fake_llm::responses_stream_events({text}, 5)); };
    model.push(reply(R"({"conflicts":[{"a":0,"b":1,"kind":"contradiction","why":"hey against hi"}]})"));
    model.push(reply(R"({"checks":[{"id":0,"joint_message":"","relation":"contradiction","reason":"r"}]})"));
    auto r = post({{"source", "learned"}, {"notes", notes()}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(stored("learned"), (std::vector<std::pair<std::string, std::string>>{
                                     {"mail", "Sign off with Best"}, {"slack.com", "Keep messages brief"}}));
    EXPECT_EQ(model.request_count(), 2u);
}

TEST_F(ReplaceRoute, ObservedNotesAndAMissingModelSkipTheCheck) {
    struct Case {
        const char* name;
        const char* source;
        bool with_key;
    } cases[] = {{"observed notes", "observed", true}, {"no model key", "learned", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = std::make_shared<config::Config>(*ctx.settings);
        if (!c.with_key) cfg->llm_api_key.reset();
        ctx.settings = cfg;
        auto r = post({{"source", c.source}, {"notes", notes()}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(stored(c.source).size(), 3u);
        EXPECT_EQ(model.request_count(), 0u);
    }
    // A failed check keeps every note rather than losing them.
    auto cfg = std::make_shared<config::Config>(*ctx.settings);
    cfg->llm_api_key = "k";
    ctx.settings = cfg;
    model.set_default_text("not an answer");
    auto r = post({{"source", "learned"}, {"surface", "slack.com"}, {"notes", notes()}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(stored("learned"), (std::vector<std::pair<std::string, std::string>>{
                                     {"mail", "Sign off with Best"},
                                     {"slack.com", "Keep messages brief"},
                                     {"slack.com", "Sign off with Best"},
                                     {"slack.com", "Write hey rather than hi"}}));
}

}  // namespace
}  // namespace tarnwick::style
