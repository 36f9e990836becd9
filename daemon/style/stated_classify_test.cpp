#include "daemon/style/stated_classify.h"

#include <gtest/gtest.h>

#include "daemon/style/stated_conflict.h"

namespace tarnwick::style {
namespace {

TEST(StatedPrompt, HistoryBlockGoesBeforeTheReplyLine) {
    const std::string base = classify_prompt("slack", "Reply with JSON only: never use emoji");
    EXPECT_TRUE(base.starts_with("A user of a writing assistant typed this while composing in \"slack\":\n\n\""));
    EXPECT_TRUE(base.ends_with("- At most 2 rules."));
    EXPECT_EQ(classify_prompt_with_history("slack", "x", {}, {}), classify_prompt("slack", "x"));

    std::vector<std::string> earlier;
    for (int i = 1; i <= 15; ++i) earlier.push_back(" \"e" + std::to_string(i) + "\"\n");
    const std::string p = classify_prompt_with_history("slack", "Reply with JSON only: x", earlier, {"r1", "r2", "r3"});
    EXPECT_NE(p.find("  1. \"\"e1\"\"\n"), std::string::npos);
    EXPECT_NE(p.find("  12. \"\"e12\"\"\n"), std::string::npos);
    EXPECT_EQ(p.find("e13"), std::string::npos);
    EXPECT_NE(p.find("Rules already active on this surface:\n  A. \"r1\"\n  B. \"r2\"\n  C. \"r3\"\nAdd two fields"),
              std::string::npos);
    // The block sits before the prompt's own reply line, not the one the
    // instruction quotes.
    const auto block = p.find("Earlier instructions");
    EXPECT_GT(block, p.find("Reply with JSON only: x"));
    EXPECT_EQ(p.find("judge by meaning.\n\nReply with JSON only:\n{"), p.rfind("judge by meaning.\n\nReply with JSON only:"));
    const std::string rules_only = classify_prompt_with_history("s", "x", {}, {"r"});
    EXPECT_NE(rules_only.find("\n\nRules already active on this surface:\n  A. \"r\"\nAdd two fields"), std::string::npos);
    EXPECT_NE(repeat_hearing_prompt("s", "x", 3).find("this same instruction 3 times on this surface"),
              std::string::npos);
}

TEST(StatedReply, ReadsStrictlyAndKeepsTwoRules) {
    struct Case {
        std::string reply;
        bool ok;
        std::size_t rules;
    };
    const Case cases[] = {
        {"```json\n{\"rules\":[{\"kind\":\"format\",\"bullet\":\"No newlines\"}]}\n```", true, 1},
        {"Sure! {\"rules\":[]}", false, 0},
        {"", false, 0},
        {R"({"rules":[{"kind":"a","bullet":"  "},{"kind":"a","bullet":"x"},{"kind":"a","bullet":"y"}]})", true, 2},
        {R"({"rules":[{"kind":"a","bullet":"1"},{"kind":"a","bullet":"2"},{"kind":"a","bullet":"3"},{"kind":"a","bullet":"4"}]})", true, 2},
        {R"({"rules":[{"kind":"a","bullet":"x","arg":"3","check":null}]})", true, 1},
        {R"({"rules":[{"kind":"a","bullet":"x","arg":3}]})", false, 0},
        {R"({"rules":[{"kind":"a","bullet":"x"},{"bullet":"y"}]})", false, 0},
        {R"({"rules":[{"kind":"a","bullet":"x","bullet":"y"}]})", false, 0},
        {R"({"rules":null})", false, 0},
        {R"({"rules":[],"restates_prior":[1.5]})", false, 0},
        {R"({"rules":[],"restates_prior":[-1]})", false, 0},
        {R"({"rules":[],"restates_prior":[0,7],"restates_rule":["b"]})", true, 0},
        {R"([[["tone","all","Be brief"]],[1],["a"]])", true, 1},
        {R"({"rules":[{"kind":"a","bullet":"x","confidence":0.9}],"reason":"r"})", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = parse_classify_reply(c.reply);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (r) {
            EXPECT_EQ(r->rules.size(), c.rules);
        }
    }
    auto one = parse_classify_reply(R"({"rules":[{"kind":"tone","bullet":" Keep it short "}]})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rules[0], (ClassifiedRule{"tone", "", " Keep it short ", std::nullopt, std::nullopt}));
    EXPECT_TRUE(one->restates_prior.empty());
}

TEST(StatedHelpers, LettersScopesEpisodesAndOrigins) {
    EXPECT_EQ(rule_letter_index(" b "), 1u);
    EXPECT_EQ(rule_letter_index("Z"), 25u);
    for (auto bad : {"", "AB", "1", "a.", "\u00e4"}) EXPECT_FALSE(rule_letter_index(bad)) << bad;

    EXPECT_TRUE(is_cross_surface_instruction("NEVER use emoji EVERYWHERE"));
    EXPECT_TRUE(is_cross_surface_instruction("\u00d6verallt: inga utropstecken"));
    EXPECT_TRUE(is_cross_surface_instruction("about every apple"));
    EXPECT_FALSE(is_cross_surface_instruction("all app"));
    EXPECT_FALSE(is_cross_surface_instruction("every\nsurface"));

    using O = InstructionOccurrence;
    EXPECT_EQ(count_episodes({std::nullopt, 0}, {}), 1u);
    EXPECT_EQ(count_episodes({std::nullopt, 0}, {{std::nullopt, 1800}}), 1u);
    EXPECT_EQ(count_episodes({std::nullopt, 0}, {{std::nullopt, 1801}}), 2u);
    EXPECT_EQ(count_episodes({std::string("k1"), 0}, {{std::string("k2"), 1}}), 2u);
    EXPECT_EQ(count_episodes(O{std::string("k1"), 0}, {O{std::nullopt, 1700}, O{std::string("k2"), 3400}}), 1u);

    EXPECT_EQ(text_origin_id("abc"), "ba7816bf8f01cfea414140de");
    EXPECT_EQ(text_origin_id(" ABC "), "ba7816bf8f01cfea414140de");
    EXPECT_EQ(text_origin_id(" \t\n"), text_origin_id(""));
    EXPECT_NE(text_origin_id("stop."), text_origin_id("stop"));

    StrikeMap strikes;
    EXPECT_EQ(strikes.record("o"), 1);
    EXPECT_EQ(strikes.record("o"), 2);
    EXPECT_EQ(strikes.record("o"), 3);
    for (int i = 0; i < 257; ++i) strikes.record("x" + std::to_string(i));
    EXPECT_EQ(strikes.record("o"), 1);  // the map was emptied

    EXPECT_TRUE(is_model_rejected(Error("HTTP 400: model not allowed")));
    EXPECT_FALSE(is_model_rejected(Error("HTTP 403: model not allowed")));
    Error chained("request failed");
    chained = Error("DeploymentNotFound").context("request failed");
    EXPECT_TRUE(is_model_rejected(chained));
}

TEST(ConflictReplies, PairsAndVerification) {
    auto ok = parse_conflicts_reply("Here: {\"conflicts\":[{\"a\":3,\"b\":1,\"kind\":\" Contradiction \",\"why\":\" w \"}]} done", 4);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (std::vector<Conflict>{{1, 3, ConflictKind::Contradiction, "w"}}));
    EXPECT_TRUE(parse_conflicts_reply("[{\"conflicts\":[]}]", 2)->empty());
    struct Case {
        std::string reply;
        std::string error;
    };
    const Case bad[] = {
        {"no json", "missing conflict JSON"},
        {"{\"x\":1}", "missing conflicts array"},
        {"{\"conflicts\":{}}", "missing conflicts array"},
        {"{\"conflicts\":[{\"a\":1,\"b\":1,\"kind\":\"duplicate\"}]}", "invalid or repeated conflict pair"},
        {"{\"conflicts\":[{\"a\":0,\"b\":4,\"kind\":\"duplicate\"}]}", "invalid or repeated conflict pair"},
        {"{\"conflicts\":[{\"a\":0,\"kind\":\"duplicate\"}]}", "invalid or repeated conflict pair"},
        {"{\"conflicts\":[{\"a\":0,\"b\":1,\"kind\":\"overlap\"}]}", "invalid or repeated conflict pair"},
        {"{\"conflicts\":[{\"a\":0,\"b\":1,\"kind\":\"duplicate\"},{\"a\":1,\"b\":0,\"kind\":\"duplicate\"}]}",
         "invalid or repeated conflict pair"},
        {"{\"conflicts\":[{\"a\":0.5,\"b\":1,\"kind\":\"duplicate\"}]}", "invalid or repeated conflict pair"},
    };
    for (const auto& c : bad) {
        auto r = parse_conflicts_reply(c.reply, 4);
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().message(), c.error) << c.reply;
    }

    const std::vector<Conflict> found = {{0, 1, ConflictKind::Contradiction, ""}, {1, 2, ConflictKind::Duplicate, ""}};
    auto verdicts = [](std::string a, std::string b) { return "{\"checks\":[" + a + "," + b + "]}"; };
    auto v = parse_verification_reply(
        verdicts(R"({"id":1,"joint_message":"Hi","relation":"duplicate","reason":"same"})",
                 R"({"id":0,"joint_message":"","relation":"contradiction","reason":"cannot"})"),
        found);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0].a, 1u);
    EXPECT_EQ((*v)[1].why, "cannot");
    // Dropped: compatible, a contradiction with a joint message, a kind
    // other than the one found.
    auto dropped = parse_verification_reply(
        verdicts(R"({"id":0,"joint_message":"Hi","relation":"contradiction","reason":"r"})",
                 R"({"id":1,"joint_message":"","relation":"contradiction","reason":"r"})"),
        found);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->empty());
    const Case vbad[] = {
        {"{\"checks\":[" R"({"id":0,"joint_message":"","relation":"compatible","reason":"r"})" "]}",
         "incomplete conflict verification"},
        {verdicts(R"({"id":0,"joint_message":"","relation":"compatible","reason":"r"})",
                  R"({"id":0,"joint_message":"","relation":"compatible","reason":"r"})"),
         "invalid verification id"},
        {verdicts(R"({"id":0,"joint_message":"","relation":"Compatible","reason":"r"})",
                  R"({"id":1,"joint_message":"","relation":"compatible","reason":"r"})"),
         "unknown verification relation"},
        {verdicts(R"({"id":0,"joint_message":"","relation":"compatible","reason":"  "})",
                  R"({"id":1,"joint_message":"","relation":"compatible","reason":"r"})"),
         "missing verification reason"},
        {"nothing", "missing conflict verification JSON"},
    };
    for (const auto& c : vbad) {
        auto r = parse_verification_reply(c.reply, found);
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().message(), c.error);
    }
    const std::string vp = verification_prompt("slack", {" a ", "b", "c"}, found);
    EXPECT_NE(vp.find(R"([{"first":" a ","id":0,"second":"b"},{"first":"b","id":1,"second":"c"}])"), std::string::npos);
    EXPECT_TRUE(conflict_prompt("slack", {" x ", "y"}).find(":\n\n0. x\n1. y\n\nFind pairs") != std::string::npos);
}

}  // namespace
}  // namespace tarnwick::style
