// The nudge agent: reading model replies strictly, forced test nudges, the
// prompt's run-time lines, and the review steps with a scripted model.
#include <gtest/gtest.h>

#include <deque>

#include "core/settings/identity_preferences.h"
#include "daemon/nudges/agent.h"
#include "daemon/nudges/nudges_fixture.h"

namespace tarnwick::nudges::generator {
namespace {

AgentInput input(std::string kind, std::string meta = "{}") {
    AgentInput in;
    in.kind = std::move(kind);
    in.title = "Seed";
    in.body = "seed body";
    in.meta_json = std::move(meta);
    in.deep_link = "memory";
    in.now = 1741350600;  // 2025-03-07 12:30 UTC
    return in;
}

// A model that answers from a script and records the prompts.
struct ScriptedModel {
    std::deque<Result<std::string>> replies;
    std::vector<std::pair<std::string, std::uint32_t>> prompts;
    Agent agent() {
        return Agent{"m", [this](std::string_view p, std::uint32_t max) -> Result<std::string> {
                         prompts.emplace_back(std::string(p), max);
                         if (replies.empty()) return fail("no scripted reply");
                         auto r = std::move(replies.front());
                         replies.pop_front();
                         return r;
                     }};
    }
};

TEST(AgentReply, ReadsTheJsonPartStrictly) {
    struct Case {
        const char* reply;
        bool ok;
        bool send;
        const char* title;
        const char* body;
        std::optional<std::string> link;
        const char* reason;
    } cases[] = {
        {"```json\n{\"send\": true, \"title\": \" Hi \", \"body\": \"there\"}\n```", true, true, "Hi", "there", "memory",
         ""},
        {"sure! {\"send\": true, \"body\": \"b\", \"deep_link\": \"chat\"} thanks", true, true, "Seed", "b", "chat", ""},
        {"{\"send\": true, \"body\": \"b\", \"deep_link\": \"\"}", true, true, "Seed", "b", "", ""},
        {"{\"send\": true}", true, true, "Seed", "seed body", "memory", ""},
        {"{\"send\": true, \"body\": \"   \"}", true, false, "", "", std::nullopt, "empty_body"},
        {"{\"send\": false}", true, false, "", "", std::nullopt, "agent_skip"},
        {"{\"send\": false, \"skip_reason\": \"\"}", true, false, "", "", std::nullopt, ""},
        {"[false, null, null, null, \"why\"]", true, false, "", "", std::nullopt, "why"},
        {"} nothing {", false, false, "", "", std::nullopt, ""},
        {"{\"send\": true} {\"send\": false}", false, false, "", "", std::nullopt, ""},
        {"{\"send\": \"true\"}", false, false, "", "", std::nullopt, ""},
        {"{\"title\": \"x\"}", false, false, "", "", std::nullopt, ""},
        {"{\"send\": true, \"send\": false}", false, false, "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto in = input("contextual_nudge");
        if (std::string(c.reply) == "{\"send\": true, \"body\": \"   \"}") in.body = "";
        auto r = parse_agent_response(c.reply, in);
        ASSERT_EQ(r.has_value(), c.ok) << c.reply;
        if (!c.ok) {
            EXPECT_TRUE(r.error().message().starts_with("agent returned invalid JSON: ")) << r.error().message();
            continue;
        }
        EXPECT_EQ(r->send, c.send) << c.reply;
        if (c.send) {
            EXPECT_EQ(r->title, c.title) << c.reply;
            EXPECT_EQ(r->body, c.body) << c.reply;
            EXPECT_EQ(r->deep_link, c.link) << c.reply;
        } else {
            EXPECT_EQ(r->reason, c.reason) << c.reply;
        }
    }
}

TEST(AgentReply, ModelTextIsUntrusted) {
    auto in = input("contextual_nudge");
    // An address the desktop program does not know keeps the seed's link.
    auto r = parse_agent_response(R"({"send":true,"body":"b","deep_link":"tarnwick://auth?token=x"})", in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deep_link, "memory");
    r = parse_agent_response(R"({"send":true,"body":"b","deep_link":"chat?prompt=hi%20there"})", in);
    EXPECT_EQ(r->deep_link, "chat?prompt=hi%20there");
    // Control characters never reach the stored text; line breaks stay.
    r = parse_agent_response("{\"send\":true,\"title\":\"a\\u001b[31mb\",\"body\":\"x\\u0007\\ny\"}", in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "a[31mb");
    EXPECT_EQ(r->body, "x\ny");
}

TEST(AgentReply, ForcedNudgesReplaceSkips) {
    auto in = input("scheduled_rule", R"({"force_send":true})");
    in.body = std::string(139, 'a') + "\xC3\xA9" + std::string(160, 'b');  // byte 140 falls inside é
    auto r = parse_agent_response(R"({"send":false,"skip_reason":"no_signal"})", in);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->send);
    EXPECT_EQ(r->title, "Seed");
    EXPECT_EQ(r->body, "scheduled check-in test: production would skip this one (no_signal), so i'm forcing it "
                       "through. prompt: " + std::string(139, 'a'));
    EXPECT_EQ(r->deep_link, "memory");
    // Only JSON true forces.
    EXPECT_FALSE(force_send_requested(R"({"force_send":1})"));
    EXPECT_FALSE(force_send_requested("nope"));
    auto p = forced_test_nudge(input("promise_followup"), "x");
    EXPECT_EQ(p.body, "nudge test: forced through after the agent skipped it (x).");
    auto blank = input("feature_discovery", R"({"feature_name":"Edit mode"})");
    blank.title = " ";
    auto f = forced_test_nudge(blank, "agent_error");
    EXPECT_EQ(f.title, "Feature test");
    EXPECT_NE(f.body.find("feature: Edit mode."), std::string::npos);
    EXPECT_EQ(meta_context_line(R"({"app":"Slack","domain":"Slack"})"), "Slack");
    EXPECT_EQ(meta_context_line("{}"), "no recent activity signal");
    EXPECT_EQ(meta_context_line(R"({"app":"A","window_title":")" + std::string(100, 'w') + "\"}"),
              "A / " + std::string(80, 'w'));
}

TEST(AgentPrompt, CarriesItsRunTimeLines) {
    testing::ZoneGuard zone("Europe/Stockholm");
    auto in = input("surface_discovery");
    in.identity = "  # Me\nName: Ann  ";
    in.deep_link.reset();
    in.recent_seen = 2;
    const std::string p = agent_prompt(in);
    EXPECT_TRUE(p.starts_with("You are the Tarnwick nudge agent."));
    EXPECT_NE(p.find("\nNudge kind: surface_discovery\n"), std::string::npos);
    EXPECT_NE(p.find("\nLocal firing time: 2025-03-07 Friday 13:30 +01:00\n"), std::string::npos);
    EXPECT_NE(p.find("\nNon-test proactive nudges delivered in the last 24h: 2\n"), std::string::npos);
    EXPECT_NE(p.find("\nEvidence and current-state contract (also applies to custom guidance): \n"), std::string::npos);
    EXPECT_NE(p.find("\nUser identity:\n---\n# Me\nName: Ann\n---\n"), std::string::npos);
    EXPECT_NE(p.find("\nSeed deep_link: \n"), std::string::npos);
    EXPECT_NE(p.find("Seed title  (fallback if you don't rewrite): Seed\nSeed body   (fallback"), std::string::npos);
    EXPECT_NE(p.find("- MCP: Tarnwick runs a local MCP server"), std::string::npos);
    EXPECT_TRUE(p.ends_with("\"skip_reason\": \"<only when send=false>\"\n}"));
    // Executive kinds get the contract and only the preference sections.
    auto ex = input("work_checkin");
    ex.identity = "# Me\nName: Ann";
    const std::string q = agent_prompt(ex);
    EXPECT_NE(q.find("custom guidance): Act as the user's executive assistant."), std::string::npos);
    EXPECT_NE(q.find("(no identity profile yet"), std::string::npos);
    EXPECT_EQ(identity::preference_sections("# About\nx\n## Language\nSwedish\n# Other\ny\nNotification preferences:\nquiet"),
              "## Language\nSwedish\nNotification preferences:\nquiet");
    EXPECT_EQ(evidence_for_review(R"({"a":[{"navigation_only":1,"b":2}],"historical_summaries_for_navigation":3})"),
              R"({"a":[{"b":2}]})");
    EXPECT_EQ(evidence_for_review("plain text"), "plain text");
}

TEST(AgentRun, GroundingReviewRewritesOnceAndSkipsUnsupportedClaims) {
    // Supported at once.
    {
        ScriptedModel m;
        m.replies = {std::string(R"({"send":true,"title":"t","body":"b"})"), std::string(R"({"supported":true})")};
        auto r = run_agent(m.agent(), input("morning_brief"));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->send);
        ASSERT_EQ(m.prompts.size(), 2u);
        EXPECT_EQ(m.prompts[0].second, 2048u);
        EXPECT_EQ(m.prompts[1].second, 1200u);
        EXPECT_NE(m.prompts[1].first.find("\nMessage title: t\nMessage: b"), std::string::npos);
    }
    // Unsupported, rewritten, still unsupported.
    {
        ScriptedModel m;
        m.replies = {std::string(R"({"send":true,"title":"t","body":"b"})"), std::string(R"({"supported":false})"),
                     std::string(R"({"send":true,"title":"t2","body":"b2"})"),
                     std::string("```json\n{\"supported\":false,\"issues\":[\"x\"]}\n```")};
        auto r = run_agent(m.agent(), input("scheduled_rule"));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->send);
        EXPECT_EQ(r->reason, "unsupported_claims");
        ASSERT_EQ(m.prompts.size(), 4u);
        EXPECT_NE(m.prompts[2].first.find("\nGrounding review found these issues: []\nRewrite once,"), std::string::npos);
    }
    // The rewrite declines: its own skip stands.
    {
        ScriptedModel m;
        m.replies = {std::string(R"({"send":true,"body":"b"})"), std::string(R"({"supported":false,"issues":["y"]})"),
                     std::string(R"({"send":false,"skip_reason":"nothing_left"})")};
        auto r = run_agent(m.agent(), input("evening_wrap"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->reason, "nothing_left");
    }
    // An unreadable verdict is an error, never an unchecked message.
    {
        ScriptedModel m;
        m.replies = {std::string(R"({"send":true,"body":"b"})"), std::string("looks fine")};
        EXPECT_FALSE(run_agent(m.agent(), input("morning_brief")).has_value());
    }
    // Non-executive kinds and forced nudges are not reviewed.
    {
        ScriptedModel m;
        m.replies = {std::string(R"({"send":true,"body":"b"})")};
        EXPECT_TRUE(run_agent(m.agent(), input("feature_discovery"))->send);
        EXPECT_EQ(m.prompts.size(), 1u);
    }
}

TEST(AgentRun, SelectedStatementsAndBlockedTargets) {
    auto in = input("morning_brief");
    in.signal = R"({"evidence_blocked_target":true})";
    ScriptedModel none;
    EXPECT_EQ(run_agent(none.agent(), in)->reason, "meeting_evidence_changed");
    EXPECT_TRUE(none.prompts.empty());

    in.signal = R"({"selection_version":1,"selected":[]})";
    EXPECT_EQ(run_agent(none.agent(), in)->reason, "no_actionable_work");

    in.signal = R"({"selection_version":1,"evidence_reviewed":1,"selected":[{"id":"a","text":"A"},{"id":"b","text":"B"}]})";
    auto r = run_agent(none.agent(), in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Morning brief");
    EXPECT_EQ(r->body, "\xE2\x80\xA2 A\n\xE2\x80\xA2 B");
    EXPECT_EQ(r->deep_link, "chat");
    EXPECT_TRUE(none.prompts.empty());

    ScriptedModel m;
    m.replies = {std::string(R"(ok: {"allow_ids":["b","zz"]})")};
    in.kind = "promise_followup";
    in.signal = R"({"selection_version":1,"selected":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c"}]})";
    r = run_agent(m.agent(), in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Work check-in");
    EXPECT_EQ(r->body, "\xE2\x80\xA2 B");
    EXPECT_EQ(m.prompts.at(0).second, 1000u);

    ScriptedModel empty;
    empty.replies = {std::string(R"({"allow_ids":[]})")};
    EXPECT_EQ(run_agent(empty.agent(), in)->reason, "no_supported_work");
}

TEST(EvidenceReview, AllOrNothingWithOneRepairPerBundle) {
    Services s;
    s.build_assessment_request = [](const nlohmann::json& b, std::string_view) {
        return "ASSESS " + b[0]["claim"]["id"].get<std::string>();
    };
    s.validate_assessment_response = [](const nlohmann::json& b, std::string_view reply) -> Result<nlohmann::json> {
        if (reply == "bad") return fail("unknown claim handle");
        return nlohmann::json::array({{{"id", b[0]["claim"]["id"]}, {"status", std::string(reply)}}});
    };
    s.apply_assessments = [](nlohmann::json& plan, const nlohmann::json& by_id) { plan["applied"] = by_id.size(); };
    auto bundle = [](const char* id, int sources) {
        return nlohmann::json{{"claim", {{"id", id}}},
                              {"as_of", 1},
                              {"sources", nlohmann::json(std::vector<int>(static_cast<std::size_t>(sources), 0))},
                              {"matching_sources", 0},
                              {"fingerprint", "f"}};
    };
    ScriptedModel none;
    nlohmann::json plan = {{"x", 1}};
    EXPECT_FALSE(review_plan_evidence(none.agent(), s, plan, "").has_value());  // no bundles member
    plan["evidence_bundles"] = nlohmann::json::array();
    EXPECT_TRUE(review_plan_evidence(none.agent(), s, plan, ""));
    EXPECT_FALSE(plan.contains("evidence_reviewed"));

    // Repaired on the second try; the target assessed uncertain blocks it.
    ScriptedModel m;
    m.replies = {std::string("bad"), std::string("uncertain")};
    plan = {{"evidence_bundles", {bundle("T", 50)}}, {"target_event", {{"id", "T"}}}};
    ASSERT_TRUE(review_plan_evidence(m.agent(), s, plan, "")) << "";
    ASSERT_EQ(m.prompts.size(), 2u);
    EXPECT_EQ(m.prompts[0].second, 6400u);
    EXPECT_TRUE(m.prompts[1].first.starts_with("ASSESS T\nYour previous response failed mechanical validation: "
                                               "unknown claim handle. Repair the JSON"));
    EXPECT_TRUE(m.prompts[1].first.ends_with("Previous response: bad"));
    EXPECT_EQ(plan["evidence_blocked_target"], true);
    EXPECT_EQ(plan["evidence_reviewed"], 1);
    EXPECT_EQ(plan["applied"], 1);

    // Three bundles, the second fails twice: nothing is applied.
    ScriptedModel f;
    f.replies = {std::string("supported"), std::string("bad"), std::string("bad"), std::string("supported")};
    plan = {{"evidence_bundles", {bundle("A", 1), bundle("B", 1), bundle("C", 1)}}};
    auto before = plan;
    auto r = review_plan_evidence(f.agent(), s, plan, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "evidence review failed validation: B: unknown claim handle");
    EXPECT_EQ(plan, before);

    // A bundle without its fingerprint does not decode.
    plan = {{"evidence_bundles", {{{"claim", {{"id", "A"}}}, {"as_of", 1}, {"sources", {}}, {"matching_sources", 0}}}}};
    EXPECT_FALSE(review_plan_evidence(none.agent(), s, plan, "").has_value());
}

}  // namespace
}  // namespace tarnwick::nudges::generator
