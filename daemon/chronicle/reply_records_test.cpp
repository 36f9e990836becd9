#include "daemon/chronicle/reply_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnwick::chronicle {
namespace {

TEST(ReplyRecords, ObjectAndArrayFormsWithTheirDefaults) {
    auto empty_x = parse_extraction_reply("{}");
    ASSERT_TRUE(empty_x) << empty_x.error().message();
    EXPECT_TRUE(empty_x->entities.empty() && empty_x->flags.empty());
    auto empty_d = parse_claims_reply(" [] ");
    ASSERT_TRUE(empty_d) << empty_d.error().message();
    EXPECT_TRUE(empty_d->summary.empty() && empty_d->claims.empty());

    // Unknown keys of any shape are skipped; items come in either form.
    auto x = parse_extraction_reply(
        R"({"note":{"deep":[1,{"a":null}],"s":"\"}"},"entities":[{"name":"Ada","type":"person","aliases":["A"]},)"
        R"(["Bo","org",[],["Ada"]]],"flags":[{"kind":"DECISION","text":"go","source":null},)"
        R"({"kind":"TODO","text":"write","source":3}]})");
    ASSERT_TRUE(x) << x.error().message();
    ASSERT_EQ(x->entities.size(), 2u);
    EXPECT_EQ(x->entities[0].aliases, std::vector<std::string>{"A"});
    EXPECT_EQ(x->entities[1].type, "org");
    EXPECT_EQ(x->entities[1].related, std::vector<std::string>{"Ada"});
    ASSERT_EQ(x->flags.size(), 2u);
    EXPECT_FALSE(x->flags[0].source.has_value());
    EXPECT_EQ(x->flags[1].source, 3u);

    auto v = parse_time_project_merges(R"([[{"from":"gateway","into":"Tarnwick"},["api","Tarnwick"]],["Film"]])");
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->merges.size(), 2u);
    EXPECT_EQ(v->merges[1].from, "api");
    EXPECT_EQ(v->retire, std::vector<std::string>{"Film"});

    auto r = parse_time_rule_suggestions(
        R"({"rules":[{"project":"A","domain":"a.io","app":null,"x":1},["B","ed",null,"plan \u00e9\ud83d\ude00"]]})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rules, (std::vector<SuggestedTimeRule>{{"A", std::nullopt, std::string("a.io"), std::nullopt},
                                                        {"B", std::string("ed"), std::nullopt,
                                                         std::string("plan \u00e9\U0001F600")}}));

    auto c = parse_claims_reply(
        R"({"summary":"S","claims":[{"text":"t","evidence":[1,2],"subject":"user","basis":"b","worth":"core"}]})");
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->claims.size(), 1u);
    EXPECT_EQ(c->claims[0].evidence, (std::vector<std::int64_t>{1, 2}));
}

TEST(ReplyRecords, FailuresSayWhatAndWhereAndKeepNothing) {
    using Read = std::function<Result<void>(std::string_view)>;
    auto as_void = [](auto reader) -> Read {
        return [reader](std::string_view t) -> Result<void> {
            auto r = reader(t);
            if (!r) return fail(r.error());
            return {};
        };
    };
    const Read extraction = as_void(&parse_extraction_reply), claims = as_void(&parse_claims_reply),
               merges = as_void(&parse_time_project_merges), rules = as_void(&parse_time_rule_suggestions);
    struct Case {
        const Read* read;
        std::string text;
        std::string error;
    };
    const std::string deep = R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const Case cases[] = {
        {&extraction, "", "line 1, column 0"},
        {&claims, "  \n ", "line 2, column 1"},
        {&extraction, R"({"flags":[],"flags":[]})", "duplicate field `flags` (line 1, column"},
        {&merges, R"({"merges":[{"from":"a","from":"b","into":"c"}]})", "duplicate field `from`"},
        {&claims, R"({"summary":null})", "invalid type: null, expected a string"},
        {&claims, R"({"claims":null})", "invalid type: null, expected a list"},
        {&extraction, R"({"entities":[]} thanks)", "line 1, column 18"},
        {&extraction, "\"entities\"", "invalid type: string, expected record WikiExtraction"},
        {&extraction, R"({"entities":[{"type":"person"}]})", "missing field `name`"},
        {&merges, R"([[],[],[]])", "invalid length 3, expected record TimeProjectVerdict with 2 elements"},
        {&merges, R"({"merges":[["a"]]})", "invalid length 1, expected record TimeProjectMerge with 2 elements"},
        {&rules, R"({"rules":[{"project":"A","app":3}]})", "invalid type: integer `3`, expected a string"},
        {&rules, R"({"rules":[{"app":"x"}]})", "missing field `project`"},
        {&rules, R"({"rules":null})", "invalid type: null, expected a list"},
        {&extraction, R"({"flags":[{"kind":"X","text":"t","source":-1}]})", "invalid value: integer `-1`, expected a whole number of 0 or more"},
        // The model's own text is named, never quoted back into a log.
        {&extraction, R"({"flags":[{"kind":"X","text":"t","source":"secret"}]})", "invalid type: string, expected a whole number of 0 or more"},
        {&claims, R"({"claims":[{"text":"t","evidence":[1.5],"subject":"u","basis":"b","worth":"w"}]})",
         "invalid type: floating point `1.5`, expected a whole number of 0 or more"},
        {&extraction, R"({"entities":[)", "line 1, column 13"},
        {&extraction, R"({"x":["a" "b"]})", "line 1, column 13"},
        {&extraction, deep, "recursion limit exceeded"},
        {&extraction, "```json\n{}\n```", "line 1, column 1"},
    };
    for (const auto& c : cases) {
        auto r = (*c.read)(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 80);
        EXPECT_NE(r.error().message().find(c.error), std::string::npos)
            << c.text.substr(0, 80) << "\n  got: " << r.error().message();
    }
}

TEST(ReplyRecords, RepliesAreReadCleanedThenFromTheirBraces) {
    const std::string obj =
        R"({"entities":[{"name":"Ada","type":"person"}],"flags":[{"kind":"DECISION","text":"go","source":null}]})";
    struct Case {
        const char* name;
        std::string reply;
        bool readable;
    };
    const Case cases[] = {
        {"plain", obj, true},
        {"json fence", "```json\n" + obj + "\n```", true},
        {"bare fence", "```\n" + obj + "```", true},
        {"JSON fence rescued by the braces", "```JSON\n" + obj + "\n```", true},
        {"prose around", "Here you go: " + obj + " hope it helps", true},
        {"a later brace spoils the rescue", obj + " and } more", false},
        {"not json", "no entities today", false},
        {"braces the wrong way round", "} {", false},
    };
    for (const auto& c : cases) {
        auto x = read_model_reply(c.reply, &parse_extraction_reply);
        ASSERT_EQ(x.has_value(), c.readable) << c.name;
        if (c.readable) {
            EXPECT_EQ(x->entities.size() + x->flags.size(), 2u) << c.name;
        }
    }
    auto failed = read_model_reply(std::string_view("Sure: {\"rules\": 3}"), &parse_time_rule_suggestions);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("invalid type: integer `3`, expected a list"), std::string::npos)
        << failed.error().message();
}

}  // namespace
}  // namespace tarnwick::chronicle
