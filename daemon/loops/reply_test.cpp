#include "daemon/loops/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::loops {
namespace {

TEST(ConsolidatorReply, FindsTheObjectAndReadsItsShape) {
    auto r = parse_consolidator_reply("Here you go:\n```json\n{\"open\":[{\"title\":\"Send deck\",\"key\":null,"
                                      "\"confidence\":1,\"status\":\"x\"}],\"resolved\":[\"a\"],\"resolution_evidence\":"
                                      "[[\"a\",\"s1\",\"quote text\"]]}\n```");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->open.size(), 1u);
    EXPECT_EQ(r->open[0].title, "Send deck");
    EXPECT_FALSE(r->open[0].key.has_value());
    EXPECT_DOUBLE_EQ(r->open[0].confidence, 1.0);
    EXPECT_EQ(r->open[0].horizon, "");
    EXPECT_EQ(r->resolved, (std::vector<std::string>{"a"}));
    EXPECT_EQ(r->resolution_evidence.at(0).quote, "quote text");
    EXPECT_TRUE(r->duplicates.empty());

    auto empty = parse_consolidator_reply("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->open.empty());
    // A bare array with one loop object reads as an empty reply.
    EXPECT_TRUE(parse_consolidator_reply(R"([{"title":"x"}])").has_value());
}

TEST(ConsolidatorReply, RefusesWhatIsNotOneObjectOrHasTheWrongShape) {
    struct Case {
        const char* text;
        const char* want;  // substring of the error text
    };
    const Case cases[] = {
        {"no braces at all", "loop consolidator returned no JSON"},
        {"} before {", "loop consolidator returned no JSON"},
        {"see {this} first {\"open\":[]}", "loop consolidator returned no JSON"},
        {"{\"open\":[]} {\"open\":[]}", "loop consolidator returned no JSON"},
        {R"([{"title":"a"},{"title":"b"}])", "loop consolidator returned no JSON"},
        {R"({"open":[{"kind":"loop"}]})", "loop consolidator JSON shape"},
        {R"({"open":null})", "loop consolidator JSON shape"},
        {R"({"open":[{"title":"t","confidence":"0.9"}]})", "loop consolidator JSON shape"},
        {R"({"open":[{"title":"t","source_snapshot_id":5}]})", "loop consolidator JSON shape"},
        {R"({"open":[{"title":"t","evidence":null}]})", "loop consolidator JSON shape"},
        {R"({"resolution_evidence":[{"key":"a","quote":"q"}]})", "missing field `snapshot_id`"},
        {R"({"open":[["t","loop",null,null,null,0.5,"e","s","q","short","extra"]]})", "fewer elements"},
    };
    for (const auto& c : cases) {
        auto r = parse_consolidator_reply(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.text << " -> " << r.error().to_string();
    }
}

}  // namespace
}  // namespace tarnwick::loops
