// Turning a series of rewrites into learned preferences: the cleaning of the
// model's reply, the evidence and transcript of a series, and one learner
// run against a daemon stand-in.
#include "gui/rewrite/learner.h"

#include <gtest/gtest.h>

#include "core/text/untrusted.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::rewrite {
namespace {

using nlohmann::json;

const std::string kWeak = "User's earlier request: shorter";
const std::string kStrong = "The user re-ran the rewrite several times";

TEST(CleanLearnedRules, ParsingAndFilters) {
    using Rules = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::string reply, evidence;
        Rules expected;
    } cases[] = {
        {"NONE in any case", "  none \n", kWeak, std::vector<std::string>{}},
        {"empty reply is malformed", "", kWeak, std::nullopt},
        {"prose is malformed", "I think the user likes short text.", kWeak, std::nullopt},
        {"only bullets of the form count", "* star\n1. number\n-dash\n-    \n- Keep it short", kWeak,
         std::vector<std::string>{"Keep it short"}},
        {"all surfaces dropped", "- Keep replies short across all apps\n- Sign off with Cheers", kWeak,
         std::vector<std::string>{"Sign off with Cheers"}},
        {"on request dropped, any case", "- Add bullets WHEN ASKED\n- Use British spelling", kWeak,
         std::vector<std::string>{"Use British spelling"}},
        {"all caps dropped on weak evidence", "- Write greetings in all caps", kWeak, std::vector<std::string>{}},
        {"all caps kept on a re-run", "- Write greetings in all caps", kStrong + " re-ran the rewrite",
         std::vector<std::string>{"Write greetings in all caps"}},
        {"same rule twice", "- Keep it  SHORT\n- keep it short", kWeak, std::vector<std::string>{"Keep it  SHORT"}},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_learned_rules(c.reply, c.evidence, "final"), c.expected) << c.name;
}

TEST(CleanLearnedRules, ExamplesAndCap) {
    // An example of 20+ characters found in the accepted text goes; one of
    // 19 is never looked at; a repeated example goes from the second rule.
    const std::string final_text = "Thanks a lot, see you on Monday at ten.";
    auto r = clean_learned_rules(
        "- Close warmly, e.g. \"see you on Monday at ten\"\n- Be brief \"see you Mon at ten.\"\n"
        "- Confirm times \"we meet at the usual place\"\n- Name the time \"we meet at the usual place\"",
        kWeak, final_text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"Close warmly", "Be brief \"see you Mon at ten.\"",
                                            "Confirm times \"we meet at the usual place\"", "Name the time"}));
    // Ten rules: the one limited to a person goes first, then the first.
    std::string reply;
    for (int i = 1; i <= 10; ++i)
        reply += i == 4 ? "- When messaging Ann Lee, skip the greeting\n" : "- Rule number " + std::to_string(i) + "\n";
    auto capped = clean_learned_rules(reply, kWeak, "");
    ASSERT_TRUE(capped);
    ASSERT_EQ(capped->size(), 8u);
    EXPECT_EQ(capped->front(), "Rule number 2");
    EXPECT_EQ(std::count(capped->begin(), capped->end(), "When messaging Ann Lee, skip the greeting"), 0);
}

PersistedAttempt att(std::string input, std::string output, std::optional<std::string> instruction = std::nullopt) {
    PersistedAttempt a;
    a.input = std::move(input);
    a.output = std::move(output);
    a.edit_instruction = std::move(instruction);
    return a;
}

TEST(LearnerEvidence, RoundsInstructionsAndTheKeptVersion) {
    const std::vector<PersistedAttempt> attempts{
        att("hi ann plan ok", "Hi Ann, the plan works for me."),
        att("thanks Hi Ann, the plan works for me.", "Thanks! Hi Ann, the plan works."),
        att("new text altogether", "Fine by me."),
        att("draft", "Short draft.", std::string("   ")),
    };
    const auto e = learner_evidence(attempts, "App: Notes");
    EXPECT_TRUE(e.starts_with("The user re-ran the rewrite several times in the same field"));
    EXPECT_NE(e.find("\nWhere the user was writing:\n" + std::string(untrusted::kUntrustedNotice) +
                     "\n<untrusted_data source=\"where the user was writing\">\nApp: Notes\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("\nRound 1\nUser's explicit instruction: hi ann plan ok\nTarnwick produced (REJECTED — user re-ran):\n"
                     "Hi Ann, the plan works for me.\n"),
              std::string::npos);
    EXPECT_NE(e.find("\nRound 2\nUser's explicit instruction: thanks\n(working from Tarnwick's previous draft)\n"),
              std::string::npos);
    EXPECT_NE(e.find("\nRound 3\nUser's explicit instruction: new text altogether\nTarnwick produced (REJECTED"),
              std::string::npos);
    EXPECT_NE(e.find("\nRound 4\nUser's explicit instruction: (none — re-ran asking Tarnwick to improve it)\n"
                     "(working from Tarnwick's previous draft)\nTarnwick produced (the version the user KEPT):\nShort draft.\n"),
              std::string::npos);

    PersistedSuccession s;
    s.app = "Notes";
    s.started_at = 900;
    s.attempts = {attempts[0], attempts[3]};
    EXPECT_EQ(transcript_turns(s), (std::vector<std::pair<std::string, std::string>>{
                                       {"user", "hi ann plan ok"}, {"assistant", "Hi Ann, the plan works for me."},
                                       {"user", "draft"}, {"assistant", "Short draft."}}));
    EXPECT_EQ(transcript_thread_id(s), "inline-Notes-900");
}

TEST(ExplicitStyleRecord, RecentRequestsAndTheFieldAsItStands) {
    const std::int64_t now = 1767225600;
    auto at = [&](std::string input, std::string output, std::int64_t ago, std::optional<std::string> ins = std::nullopt) {
        auto a = att(std::move(input), std::move(output), std::move(ins));
        a.delivered_at = now - ago;
        return a;
    };
    struct Case {
        const char* name;
        std::vector<PersistedAttempt> prior;
        std::string current, expected;
    } cases[] = {
        {"no prior attempts", {}, " from now on sign as Bo ", "Current user draft or request:\nfrom now on sign as Bo"},
        {"an attempt out of the window", {at("next time be brief", "Hi.", 200)}, "hello", "Current user draft or request:\nhello"},
        {"the user changed what was delivered", {at("x", "Hi Ann.", 60, std::string("shorter"))}, "Hi Ann!",
         "Earlier user request:\nshorter\n\nUser-edited correction currently in the field:\nHi Ann!"},
        {"the delivered text as it was", {at("draft", "Hi Ann.", 0)}, "Hi Ann.",
         "Earlier user request:\ndraft\n\nCurrent user draft or request:\nHi Ann."},
    };
    for (const auto& c : cases) EXPECT_EQ(explicit_style_record(c.prior, c.current, now), c.expected) << c.name;
}

TEST(StatedRuleLines, OnlyNotesOfThisSurfaceOrAll) {
    std::vector<StyleNote> notes(4);
    notes[0].surface = " WWW.Mail.example.com ";
    notes[0].bullet = " No emoji ";
    notes[1].surface = "all surfaces";
    notes[1].bullet = "Sign as Bo";
    notes[2].surface = "other.com";
    notes[2].bullet = "Be loud";
    notes[3].surface = "all surfaces";
    notes[3].bullet = "  ";
    EXPECT_EQ(stated_rule_lines(notes, {"mail.example.com"}), "- No emoji\n- Sign as Bo");
    EXPECT_EQ(stated_rule_lines({}, {"x"}), "(none)");
}

TEST(ConsolidatedRule, LinesReadBack) {
    struct Case {
        const char* line;
        std::optional<std::pair<std::string, std::string>> note;
        bool dated;
    } cases[] = {
        {"- Slack: keep it brief [seen:2026-03-04]", std::pair<std::string, std::string>{"Slack", "keep it brief"}, true},
        {"- Slack: keep it brief", std::pair<std::string, std::string>{"Slack", "keep it brief"}, false},
        {"- Slack: brief[seen:2026-03-04]", std::pair<std::string, std::string>{"Slack", "brief[seen:2026-03-04]"}, true},
        {"- Slack: brief [seen:2026-13-04]", std::pair<std::string, std::string>{"Slack", "brief"}, false},
        {"- keep it brief everywhere", std::nullopt, false},
        {"* Slack: brief", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto n = parse_consolidated_rule(c.line);
        ASSERT_EQ(n.has_value(), c.note.has_value()) << c.line;
        if (!n) continue;
        EXPECT_EQ(n->surface, c.note->first) << c.line;
        EXPECT_EQ(n->bullet, c.note->second) << c.line;
        EXPECT_EQ(n->updated_at > 0, c.dated) << c.line;
    }
}

TEST(StyleLearner, ReplacesTheSurfacesLearnedNotes) {
    tarnwick::testing::FakeDaemon daemon("tok");
    daemon.on("/style/notes", [](const tarnwick::testing::DaemonRequest& r) {
        tarnwick::testing::DaemonReply out;
        if (r.target.find("source=stated") != std::string::npos)
            out.body = R"({"notes":[{"surface":"notes","bullet":"Never use emoji"}]})";
        else
            out.body = R"({"notes":[{"surface":"Notes","bullet":"keep it short","updated_at":1700000000}]})";
        return out;
    });
    daemon.on("/style/replace", tarnwick::testing::DaemonReply{200, R"({"ok":true})"});
    auto client = client::build_client_with_token(daemon.port(), "tok");
    ASSERT_TRUE(client);
    Workers workers("learner-test");
    StyleLearner learner(workers);
    std::string prompt_seen;
    StyleLearnInput in;
    in.client = *client;
    in.surface = " Notes ";
    in.scope_keys = {"notes"};
    in.evidence = learner_evidence({att("a", "One."), att("b", "Two!")}, "");
    in.final_text = "Two!";
    in.complete = [&](const std::string& prompt, std::uint32_t limit) -> Result<std::string> {
        prompt_seen = prompt;
        EXPECT_EQ(limit, 1500u);
        return std::string("- Keep it SHORT\n- End with an exclamation mark\n- Applies across all apps");
    };
    learner.learn_style(in);
    EXPECT_NE(prompt_seen.find("Surface: Notes\n"), std::string::npos);
    EXPECT_NE(prompt_seen.find("Current preferences for this surface:\n- keep it short\n"), std::string::npos);
    EXPECT_NE(prompt_seen.find("STANDING INSTRUCTIONS for this surface — stated explicitly by the user, and enforced "
                               "elsewhere:\n- Never use emoji\n"),
              std::string::npos);
    auto writes = daemon.requests_to("/style/replace");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(json::parse(writes[0].body),
              json::parse(R"({"source":"learned","surface":"Notes","notes":[
                  {"surface":"Notes","bullet":"Keep it SHORT","updated_at":1700000000},
                  {"surface":"Notes","bullet":"End with an exclamation mark"}]})"));
    EXPECT_EQ(learner.updates_since_consolidation(), 1u);

    // A failing model writes nothing; nor does a malformed reply.
    in.complete = [](const std::string&, std::uint32_t) -> Result<std::string> { return fail("503"); };
    learner.learn_style(in);
    in.complete = [](const std::string&, std::uint32_t) -> Result<std::string> { return std::string("prose"); };
    learner.learn_style(in);
    EXPECT_EQ(daemon.requests_to("/style/replace").size(), 1u);
    workers.stop_and_join();
}

// The learned notes of every surface merged by the model: what it is shown,
// what is written back, and every way a run ends without writing.
TEST(StyleConsolidation, MergesTheLearnedTierOnlyWhenTheModelShortensIt) {
    // 2026-01-01 12:00 UTC: the same local date in every zone within 11 hours.
    const std::string notes = R"({"notes":[
        {"surface":"Slack","bullet":"keep replies short","updated_at":1767268800,"source":"learned"},
        {"surface":"LinkedIn","bullet":"keep messages brief","updated_at":1767268800},
        {"surface":"Mail","bullet":"sign off with Bo"},
        {"surface":"Slack","bullet":"no emoji","updated_at":1767268800},
        {"surface":"Notes","bullet":"plain words","updated_at":1767268800},
        {"surface":"Mail","bullet":"warm opener","updated_at":1767268800}]})";
    const std::string rules =
        "- Slack: keep replies short [seen:2026-01-01]\n- LinkedIn: keep messages brief [seen:2026-01-01]\n"
        "- Mail: sign off with Bo\n- Slack: no emoji [seen:2026-01-01]\n- Notes: plain words [seen:2026-01-01]\n"
        "- Mail: warm opener [seen:2026-01-01]\n";
    const std::string prompt =
        "You are consolidating the user's `## Communication style` section. Each rule below is a single line that was "
        "learned from a past correction or iteration. Some are near-duplicates across surfaces (e.g. \"LinkedIn: keep "
        "replies short\" and \"Slack: keep messages brief\"). Your job: merge clear duplicates and keep all distinct "
        "rules.\n\nRules:\n"
        "- KEEP the `- <surface>: <instr> [seen:YYYY-MM-DD]` format on every line you output. If you merge two lines "
        "into one, pick the more recent [seen:] date.\n"
        "- Only merge rules that say the SAME thing. Different surfaces with the same rule can be merged into one with "
        "the surface label `all surfaces`. Different rules for the same surface stay separate.\n"
        "- Do NOT invent new rules. Do NOT broaden a scoped rule into a general one. Do NOT change the wording of a rule "
        "you are keeping \xE2\x80\x94 copy it verbatim.\n"
        "- If nothing is mergeable, reply with the single word NONE.\n"
        "- Output ONLY the consolidated bullet list (or NONE), no preamble.\n\nCurrent rules:\n" +
        rules;
    const std::string merged_reply =
        "- all surfaces: keep replies short [seen:2026-01-01]\n- Mail: sign off with Bo\n"
        "- Slack: no emoji[seen:2026-01-01]\nkeep it plain\n- Notes: plain words [seen:2026-01-01]\n"
        "- Mail: warm opener [seen:2026-01-01]";
    struct Case {
        const char* name;
        std::string notes_reply;
        std::optional<std::string> model_reply;  // none: the model call fails
        bool model_asked;
        std::optional<std::string> written;  // the replace body, none: nothing written
    };
    const std::vector<Case> cases{
        {"five notes are too few", R"({"notes":[{"surface":"a","bullet":"1"},{"surface":"b","bullet":"2"},
            {"surface":"c","bullet":"3"},{"surface":"d","bullet":"4"},{"surface":"e","bullet":"5"}]})",
         "- a: 1", false, std::nullopt},
        {"a shorter list replaces the tier", notes, merged_reply, true,
         R"({"source":"learned","surface":null,"notes":[
             {"surface":"all surfaces","bullet":"keep replies short","updated_at":UPDATED},
             {"surface":"Mail","bullet":"sign off with Bo"},
             {"surface":"Slack","bullet":"no emoji[seen:2026-01-01]","updated_at":UPDATED},
             {"surface":"Notes","bullet":"plain words","updated_at":UPDATED},
             {"surface":"Mail","bullet":"warm opener","updated_at":UPDATED}]})"},
        {"nothing to merge", notes, "  none ", true, std::nullopt},
        {"a list as long as the input", notes, rules, true, std::nullopt},
        {"no line of the rule form", notes, "keep it short\n* Slack: brief", true, std::nullopt},
        {"the model fails", notes, std::nullopt, true, std::nullopt},
        {"the notes cannot be read", R"({"notes":null})", "- a: 1", false, std::nullopt},
    };
    // The start of 2026-01-01 in this computer's zone, as the date reads back.
    std::tm day{};
    day.tm_year = 126;
    day.tm_mday = 1;
    day.tm_isdst = -1;
    const std::string updated = std::to_string(static_cast<std::int64_t>(std::mktime(&day)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarnwick::testing::FakeDaemon daemon("tok");
        daemon.on("/style/notes", tarnwick::testing::DaemonReply{200, c.notes_reply});
        daemon.on("/style/replace", tarnwick::testing::DaemonReply{200, R"({"ok":true})"});
        auto client = client::build_client_with_token(daemon.port(), "tok");
        ASSERT_TRUE(client);
        Workers workers("consolidation-test");
        StyleLearner learner(workers);
        std::vector<std::string> prompts;
        learner.consolidate_style(
            *client,
            [&](const std::string& p, std::uint32_t limit) -> Result<std::string> {
                prompts.push_back(p);
                EXPECT_EQ(limit, 1200u);
                if (!c.model_reply) return fail("503 Service Unavailable");
                return *c.model_reply;
            },
            nullptr);
        const auto gets = daemon.requests_to("/style/notes");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].target, "/style/notes?source=learned");
        ASSERT_EQ(prompts.size(), c.model_asked ? 1u : 0u);
        if (c.model_asked) {
            EXPECT_EQ(prompts[0], prompt);
        }
        const auto writes = daemon.requests_to("/style/replace");
        ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
        if (c.written) {
            std::string expected = *c.written;
            for (auto at = expected.find("UPDATED"); at != std::string::npos; at = expected.find("UPDATED"))
                expected.replace(at, 7, updated);
            EXPECT_EQ(json::parse(writes[0].body), json::parse(expected));
        }
    }
}

// The learner starts a consolidation after its 20th update, and not again
// within the hour however many updates follow.
TEST(StyleConsolidation, StartsAfterTwentyUpdatesAndNotAgainWithinTheHour) {
    tarnwick::testing::FakeDaemon daemon("tok");
    daemon.on("/style/notes", tarnwick::testing::DaemonReply{200, R"({"notes":[]})"});
    daemon.on("/style/replace", tarnwick::testing::DaemonReply{200, R"({"ok":true})"});
    auto client = client::build_client_with_token(daemon.port(), "tok");
    ASSERT_TRUE(client);
    Workers workers("consolidation-gate-test");
    StyleLearner learner(workers);
    StyleLearnInput in;
    in.client = *client;
    in.surface = "Notes";
    in.scope_keys = {"notes"};
    in.evidence = learner_evidence({att("a", "One."), att("b", "Two.")}, "");
    in.final_text = "Two.";
    in.complete = [](const std::string&, std::uint32_t) -> Result<std::string> {
        return std::string("- Keep it short");
    };
    // A consolidation reads the learned notes of every surface: no surface.
    const auto consolidations = [&] {
        std::size_t n = 0;
        for (const auto& r : daemon.requests_to("/style/notes"))
            if (r.target == "/style/notes?source=learned") ++n;
        return n;
    };
    for (int i = 1; i <= 19; ++i) learner.learn_style(in);
    EXPECT_EQ(learner.updates_since_consolidation(), 19u);
    learner.learn_style(in);
    EXPECT_EQ(learner.updates_since_consolidation(), 0u);
    for (int i = 1; i <= 25; ++i) learner.learn_style(in);
    workers.stop_and_join();  // the consolidation started has ended
    EXPECT_EQ(consolidations(), 1u);
    EXPECT_EQ(learner.updates_since_consolidation(), 25u);
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
