#include "gui/bug_report/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/desktop/withheld.h"
#include "core/privacy/withhold.h"
#include "gui/bug_report/collect.h"

namespace tarnwick::gui::bug_report {
namespace {

std::string repeat_text(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

json report_trace(std::string system, std::string user, std::string response = "reply") {
    return {{"messages", json::array({{{"role", "system"}, {"content", std::move(system)}},
                                      {{"role", "user"}, {"content", std::move(user)}}})},
            {"response", std::move(response)},
            {"error", nullptr},
            {"completed", true}};
}

json report_with(json app, json inline_rounds = json::array(), json daemon = nullptr) {
    json doc{{"app", {{"llm_traces", std::move(app)}}}, {"inline_rewrites", {{"traces", std::move(inline_rounds)}}}};
    if (!daemon.is_null()) doc["daemon"] = {{"bundle", {{"llm_traces", std::move(daemon)}}}};
    return doc;
}

TEST(BugReportClip, TrimsAndCutsByCharacters) {
    const std::string accented = repeat_text("\xC3\xA9", 4000);  // 4000 characters, 8000 bytes
    struct Row {
        std::string input;
        std::size_t max;
        std::string want;
    } rows[] = {
        {" \n\t ", 4000, ""},
        {"\xE3\x80\x80 hello \n", 4000, "hello"},  // ideographic space is white space too
        {std::string(4000, 'a'), 4000, std::string(4000, 'a')},
        {std::string(4001, 'a'), 4000, std::string(4000, 'a') + "\xE2\x80\xA6"},
        {accented, 4000, accented},
        {accented + "x", 4000, accented + "\xE2\x80\xA6"},
    };
    for (const auto& r : rows) EXPECT_EQ(clip_text(r.input, r.max), r.want) << r.input.substr(0, 20);
}

TEST(BugReportTime, FractionOnlyWhenNeeded) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1700000000));
    struct Row {
        system_clock::duration extra;
        const char* want;
    } rows[] = {
        {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
        {milliseconds(120), "2023-11-14T22:13:20.120+00:00"},
        {microseconds(123456), "2023-11-14T22:13:20.123456+00:00"},
        {nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
    };
    for (const auto& r : rows) EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(r.extra)), r.want);
}

TEST(BugReportTraces, OptionalMembersOnlyWhenSet) {
    diag::LlmTrace bare;
    bare.id = 7;
    const json j = traces_json({bare})[0];
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"api", "backend", "completed", "duration_ms", "id", "messages", "model",
                                              "output_tokens", "process", "response", "started_at_ms",
                                              "started_streaming"}));
    EXPECT_EQ(j["messages"], json::array());

    diag::LlmTrace full = bare;
    full.temperature = 0.2f;
    full.messages_elided = 4;
    full.messages = {{"system", "s", {}, std::nullopt, true}, {"user", "u", {}, std::nullopt, false}};
    diag::LlmTrace nan = bare;
    nan.temperature = std::numeric_limits<float>::quiet_NaN();
    const json both = traces_json({full, nan});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["temperature"].get<double>(), static_cast<double>(0.2f));
    EXPECT_EQ(both[0]["messages_elided"], 4);
    EXPECT_EQ(both[0]["messages"][0]["instructions"], true);
    EXPECT_FALSE(both[0]["messages"][1].contains("instructions"));
    EXPECT_TRUE(both[1]["temperature"].is_null());
    EXPECT_EQ(traces_json({}), json::array());
}

TEST(BugReportShare, LongRepeatedPromptsAreSharedOnce) {
    const std::string long_prompt(512, 'p');
    const std::string short_prompt(511, 'q');
    json doc = report_with(json::array({report_trace(long_prompt, "a"), report_trace(short_prompt, "b")}),
                           json::array({report_trace(short_prompt, "c")}),
                           json::array({report_trace(long_prompt, "d")}));
    share_and_elide(doc);
    const std::string placeholder = "[shared system prompt S1 \xE2\x80\x94 full text in shared_system_prompts]";
    EXPECT_EQ(doc["app"]["llm_traces"][0]["messages"][0]["content"], placeholder);
    EXPECT_EQ(doc["daemon"]["bundle"]["llm_traces"][0]["messages"][0]["content"], placeholder);
    EXPECT_EQ(doc["app"]["llm_traces"][1]["messages"][0]["content"], short_prompt);
    EXPECT_EQ(doc["shared_system_prompts"],
              json::array({{{"id", "S1"}, {"uses", 2}, {"chars", 512}, {"content", long_prompt}}}));

    // Used once, however long: not shared, no list at all.
    json once = report_with(json::array({report_trace(std::string(3000, 'z'), "a")}));
    share_and_elide(once);
    EXPECT_FALSE(once.contains("shared_system_prompts"));
}

TEST(BugReportShare, OlderSuccessfulCallsBeyondTheBudgetAreElided) {
    auto app_calls = [](std::size_t n) {
        json list = json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back(report_trace("sys", "user " + std::to_string(i)));
        return list;
    };
    struct Row {
        const char* name;
        std::size_t app, rounds, elided;
    } rows[] = {{"eight calls, no rounds", 8, 0, 2}, {"eight calls, three rounds", 8, 3, 5}, {"six calls", 6, 0, 0}};
    for (const auto& r : rows) {
        json doc = report_with(app_calls(r.app), app_calls(r.rounds));
        share_and_elide(doc);
        for (std::size_t i = 0; i < r.app; ++i) {
            const json& t = doc["app"]["llm_traces"][i];
            EXPECT_EQ(t.contains("elided"), i < r.elided) << r.name << " #" << i;
            if (i < r.elided) {
                EXPECT_EQ(t["messages"][1]["content"], "[elided 6 chars]") << r.name;
                EXPECT_EQ(t["response"], "[elided 5 chars]") << r.name;
            }
        }
        for (const auto& t : doc["inline_rewrites"]["traces"]) EXPECT_FALSE(t.contains("elided")) << r.name;
    }

    // Failed and unfinished calls keep their texts; a call with nothing to
    // elide gets no mark; a shared prompt stays a shared placeholder.
    const std::string long_prompt(600, 'L');
    json failed = report_trace("sys", "kept");
    failed["error"] = "boom";
    json unfinished = report_trace("sys", "kept");
    unfinished["completed"] = false;
    json empty{{"messages", json::array()}, {"response", ""}, {"completed", true}};
    json list = json::array({failed, unfinished, empty, report_trace(long_prompt, "x")});
    for (int i = 0; i < 6; ++i) list.push_back(report_trace(long_prompt, "y"));
    json doc = report_with(list);
    share_and_elide(doc);
    const json& out = doc["app"]["llm_traces"];
    EXPECT_EQ(out[0]["messages"][1]["content"], "kept");
    EXPECT_EQ(out[1]["messages"][1]["content"], "kept");
    EXPECT_FALSE(out[2].contains("elided"));
    EXPECT_EQ(out[3]["messages"][0]["content"],
              "[shared system prompt S1 \xE2\x80\x94 full text in shared_system_prompts]");
    EXPECT_EQ(out[3]["messages"][1]["content"], "[elided 1 chars]");
    EXPECT_EQ(doc["shared_system_prompts"][0]["uses"], 7);
}

TEST(BugReportWithheld, SystemPromptsBecomeStableMarkers) {
    const std::string prompt = "Be brief.";
    json trace = report_trace(prompt, "user text");
    trace["messages"].push_back({{"role", "tool"}, {"content", "flagged"}, {"instructions", true}});
    trace["messages"].push_back({{"role", "system"}, {"content", "[elided 12 chars]"}});
    trace["messages"].push_back({{"role", "system"}, {"content", "[shared system prompt S1 \xE2\x80\x94 x]"}});
    trace["messages"].push_back({{"role", "system"}, {"content", "[tarnwick instructions withheld nope]"}});
    trace["messages"].push_back({{"role", "system"}, {"content", "\xC3\xA9t\xC3\xA9"}});
    trace["messages"].push_back({{"role", "system"}, {"content", json::array({"parts"})}});
    json doc = report_with(json::array({trace}));
    doc["shared_system_prompts"] = json::array({{{"id", "S1"}, {"uses", 2}, {"chars", 9}, {"content", prompt}}});
    const json original = doc;

    const json copy = withheld_copy(doc);
    EXPECT_EQ(doc, original);
    const json& m = copy["app"]["llm_traces"][0]["messages"];
    EXPECT_EQ(m[0]["content"], withheld::withheld_instructions_marker(prompt));
    EXPECT_TRUE(m[0]["content"].get<std::string>().starts_with("[tarnwick instructions withheld sha256:"));
    // The full 64-digit SHA-256, so the same prompt always carries the same fingerprint.
    EXPECT_EQ(m[0]["content"].get<std::string>().size(), std::string("[tarnwick instructions withheld sha256:] chars=9").size() + 64);
    EXPECT_EQ(m[1]["content"], "user text");
    EXPECT_EQ(m[2]["content"], withheld::withheld_instructions_marker("flagged"));
    EXPECT_EQ(m[3]["content"], "[elided 12 chars]");
    EXPECT_EQ(m[4]["content"], "[shared system prompt S1 \xE2\x80\x94 x]");
    EXPECT_EQ(m[5]["content"], withheld::withheld_instructions_marker("[tarnwick instructions withheld nope]"));
    EXPECT_TRUE(m[6]["content"].get<std::string>().ends_with(" chars=3]"));
    EXPECT_EQ(m[7]["content"], json::array({"parts"}));
    EXPECT_EQ(copy["shared_system_prompts"][0]["content"], withheld::withheld_instructions_marker(prompt));
    EXPECT_EQ(copy["shared_system_prompts"][0]["chars"], 9);
    EXPECT_TRUE(copy["tarnwick_instructions"].get<std::string>().starts_with("Withheld in this copy"));
    EXPECT_EQ(withheld_copy(copy), copy);
    EXPECT_EQ(withheld_copy(json("text")), json("text"));
}

TEST(BugReportWithheld, DaemonMarkersAreFilledInByFingerprint) {
    const std::string known = "Known prompt", unknown = "Unknown prompt";
    const std::string mk = withhold::withheld_marker(known), mu = withhold::withheld_marker(unknown);
    json bundle{{"llm_traces", json::array({report_trace(mk, "a"), report_trace(mk, "b"), report_trace(mu, "c")})}};
    const auto fps = withheld_fingerprints(bundle["llm_traces"]);
    ASSERT_EQ(fps.size(), 3u);
    EXPECT_EQ(fps[0], fps[1]);
    EXPECT_EQ(fps[0], withhold::instruction_digest(known));

    fill_in_prompts(bundle, {{"prompts", {{fps[0], known}, {"sha256:ffff", 5}}}});
    EXPECT_EQ(bundle["llm_traces"][0]["messages"][0]["content"], known);
    EXPECT_EQ(bundle["llm_traces"][1]["messages"][0]["content"], known);
    EXPECT_EQ(bundle["llm_traces"][2]["messages"][0]["content"], mu);
    EXPECT_TRUE(withheld_fingerprints(json::object()).empty());

    // The daemon's markers are markers too: a withheld copy leaves them as they are.
    json doc = report_with(json::array({report_trace(mk, "a")}));
    EXPECT_EQ(withheld_copy(doc)["app"]["llm_traces"][0]["messages"][0]["content"], mk);
}

TEST(BugReportSummary, EmptyDocumentGivesNullsAndZeros) {
    const json s = summarize_report(json::object());
    for (const char* k : {"source", "description", "app_version", "os", "build", "signed_in", "health_state",
                          "health_exhausted", "daemon_reachable", "daemon_error", "daemon_version", "daemon_uptime_s",
                          "capture_paused_until", "snapshots", "accessibility_trusted", "accessibility_working",
                          "microphone", "last_error"})
        EXPECT_TRUE(s.at(k).is_null()) << k;
    for (const char* k : {"app_errors", "daemon_errors", "app_llm_traces", "daemon_llm_traces", "failed_llm_traces",
                          "inline_rewrite_traces"})
        EXPECT_EQ(s.at(k), 0) << k;
    EXPECT_EQ(s["inline_rewrite_rounds"], json::array());
    EXPECT_EQ(s.size(), 25u);
}

TEST(BugReportSummary, CountsRoundsAndLastError) {
    auto entry = [](const char* level, std::int64_t ts, json target, json message) {
        return json{{"level", level}, {"ts_ms", ts}, {"target", target}, {"message", message}};
    };
    const std::string long_error = repeat_text("word \n  ", 60);  // 300 characters over many lines
    json rounds = json::array({
        {{"id", 1}, {"model", "m"}, {"error", 5}, {"completed", false}},
        {{"id", 2}, {"error", ""}, {"tool_calls", json::array({{{"name", "search"}}, 3, {{"name", 4}}})}},
        {{"id", 3}, {"error", long_error}},
    });
    json doc{{"app",
              {{"recent_logs", json::array({entry("ERROR", 10, "app::a", "first"), entry("error", 99, "x", "lower")})},
               {"llm_traces", json::array({json::object()})}}},
             {"inline_rewrites", {{"traces", rounds}}},
             {"daemon",
              {{"bundle",
                {{"recent_logs", json::array({entry("ERROR", 10, "daemon::d", "tie")})},
                 {"llm_traces", json::array({{{"completed", false}}, {{"completed", true}}})},
                 {"process", {{"version", "1.2.3"}}}}}}}};
    json s = summarize_report(doc);
    EXPECT_EQ(s["app_errors"], 1);
    EXPECT_EQ(s["daemon_errors"], 1);
    EXPECT_EQ(s["app_llm_traces"], 4);
    EXPECT_EQ(s["inline_rewrite_traces"], 3);
    EXPECT_EQ(s["daemon_llm_traces"], 2);
    EXPECT_EQ(s["failed_llm_traces"], 4);
    EXPECT_EQ(s["daemon_version"], "1.2.3");
    EXPECT_EQ(s["last_error"], "daemon::d: tie");  // a tie goes to the daemon
    const json& r = s["inline_rewrite_rounds"];
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["id"], 3);
    EXPECT_EQ(r[0]["status"], "error: " + repeat_text("word ", 32).substr(0, 160) + "\xE2\x80\xA6");
    EXPECT_EQ(r[1]["status"], "error: ");
    EXPECT_EQ(r[1]["tool_calls"], json::array({"search"}));
    EXPECT_EQ(r[2]["status"], "incomplete");
    EXPECT_TRUE(r[2]["started_at_ms"].is_null());

    // The newer app error wins; an entry without texts reads "?: ".
    doc["app"]["recent_logs"].push_back(entry("ERROR", 11, 7, nullptr));
    EXPECT_EQ(summarize_report(doc)["last_error"], "?: ");
}

TEST(BugReportFlags, OnlyOnFlagsAndChangedSettingsWithoutFreeText) {
    flags::FlagEntry on, off;
    on.name = "inline_tools";
    on.value = true;
    on.source = flags::FlagSource::override_;
    off.name = "off_one";
    flags::SettingEntry free_text, choice, unchanged, unset;
    free_text.name = "prompt";
    free_text.default_value = "";
    free_text.stored = "my private words";
    choice.name = "tone";
    choice.default_value = "calm";
    choice.stored = "brisk";
    choice.choices = {{"calm", "Calm"}, {"brisk", "Brisk"}};
    unchanged.name = "same";
    unchanged.default_value = "x";
    unchanged.stored = "x";
    unset.name = "never";
    EXPECT_EQ(flags_section({on, off}, {free_text, choice, unchanged, unset}),
              (json{{"enabled", {{"inline_tools", "override"}}},
                    {"settings", {{"prompt", "(set)"}, {"tone", "brisk"}}},
                    {"build_info", ""}}));
    EXPECT_EQ(flags_section({}, {}), (json{{"enabled", json::object()}, {"settings", json::object()}, {"build_info", ""}}));
}

TEST(BugReportReachability, StartingDaemonIsWrittenOut) {
    client::DaemonHealth h;
    h.kind = client::DaemonHealth::Kind::Starting;
    h.starting.phase = "open \"db\"";
    h.starting.progress = 0.5f;
    h.starting.phase_elapsed_ms = 1200;
    EXPECT_EQ(reachability_text(h),
              "Starting { phase: \"open \\\"db\\\"\", detail: none, progress: 0.5, heartbeat_age_ms: none, "
              "phase_elapsed_ms: 1200 }");
    EXPECT_EQ(reachability_text({client::DaemonHealth::Kind::Foreign, {}}), "Foreign");
}

}  // namespace
}  // namespace tarnwick::gui::bug_report
