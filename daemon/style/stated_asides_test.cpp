#include "daemon/style/stated_asides.h"

#include <gtest/gtest.h>

#include "daemon/style/test_support.h"
#include "testing/fake_model_server.h"

namespace tarnwick::style {
namespace {

using tarnwick::testing::FakeModelServer;
namespace fake_llm = tarnwick::testing::fake_llm;

TEST(TypedAsides, WhichLinesAreAsides) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"Tarnwick: always write in Swedish", "always write in Swedish"},
        {"@TARNWICK  ,: never use emoji", "never use emoji"},
        {"hey tarnwick, can you shorten this?", std::nullopt},  // no opener, no marker
        {"tarnwick: be brief", std::nullopt},                   // under 12 bytes
        {"tarnwick: I want shorter replies from now on", "I want shorter replies from now on"},
        {"tarnwick: stopwatch numbers look odd here", "stopwatch numbers look odd here"},
        {"Dear tarnwick: never do that", std::nullopt},
        {"tarnwick: don\xE2\x80\x99t use emoji", std::nullopt},  // typographic apostrophe
        {"hej Tarnwick kom ih\xC3\xA5g att skriva kort", "kom ih\xC3\xA5g att skriva kort"},
        {"Hi all,\r\n  tarnwick: never sign off with my full name  \r\nthanks", "never sign off with my full name"},
        {"tarnwick, never use dashes\ntarnwick, always use Oxford commas", "never use dashes"},  // first line only
        {"no address here, never use emoji", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_typed_aside(c.text), c.want) << c.text;
}

class TypedAsideScan : public testing::StyleDb {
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
    }
    void reply(const std::string& text) { server.push(fake_llm::json_reply(200, fake_llm::chat_completion_body(text, 10))); }
    std::vector<std::string> rows() {
        return db_->read([&](db::Connection& c) {
            return db::testing::strings(c, "SELECT surface || '|' || bullet || '|' || origin FROM style_notes "
                                           "WHERE source = 'stated' ORDER BY note_id");
        });
    }

    FakeModelServer server;
    std::unique_ptr<ClassifierSettings> cs;
    StatedRuntime rt;
};

TEST_F(TypedAsideScan, EachAsideIsClassifiedOnceUnderItsSurface) {
    const std::vector<ObservedField> fields = {
        {"Slack", std::nullopt, "hi team\ntarnwick: never use exclamation marks"},
        {"Slack", std::nullopt, "hi team\ntarnwick: never use exclamation marks\nsee you"},  // same aside again
        {"Google Chrome", "mail.example.com", "tarnwick, don't ever sign with my full name"},
        {"Slack", std::nullopt, std::nullopt},
        {"Slack", std::nullopt, "no aside here"},
    };
    reply(R"({"rules":[{"kind":"format","scope":"this_surface","bullet":"Never use exclamation marks"}]})");
    reply(R"({"rules":[]})");
    scan_typed_asides(rt, *cs, fields);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"slack|Never use exclamation marks|typed_aside",
                                                "|[no rule]|typed_aside"}));

    // Handled asides, a rule and a tombstone alike, cost no model call again.
    scan_typed_asides(rt, *cs, fields);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TypedAsideScan, AFailedCallLeavesTheAsideForTheNextScan) {
    const std::vector<ObservedField> fields = {{"Slack", std::nullopt, "tarnwick: always write in Swedish"}};
    server.push(fake_llm::json_reply(400, R"({"error":{"message":"bad request"}})"));
    scan_typed_asides(rt, *cs, fields);
    EXPECT_TRUE(rows().empty());
    reply(R"({"rules":[{"kind":"lexical","scope":"this_surface","bullet":"Write in Swedish"}]})");
    scan_typed_asides(rt, *cs, fields);
    EXPECT_EQ(rows(), (std::vector<std::string>{"slack|Write in Swedish|typed_aside"}));
}

}  // namespace
}  // namespace tarnwick::style
