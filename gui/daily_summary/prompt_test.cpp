// The day's context as the model sees it: cuts, durations, labels and the
// user message around them.
#include "gui/daily_summary/prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::daily_summary {
namespace {

using nlohmann::json;
using namespace std::chrono;

TEST(DaySummaryPrompt, ActivityLogKeepsTheTailOnACharacterBoundary) {
    EXPECT_EQ(activity_log(std::string(14'000, 'a')), std::string(14'000, 'a'));
    EXPECT_EQ(activity_log("b" + std::string(14'000, 'a')), "[earlier hours omitted]\n" + std::string(14'000, 'a'));
    // The cut lands inside "é": the whole character goes.
    const std::string tail(13'999, 'a');
    EXPECT_EQ(activity_log("x\xc3\xa9" + tail), "[earlier hours omitted]\n" + tail);
}

TEST(DaySummaryPrompt, DurationsAndSegmentLabels) {
    const std::vector<std::pair<double, std::string>> durations = {
        {60, "1m"}, {89, "1m"}, {90, "2m"}, {3569, "59m"}, {3570, "60m"}, {3600, "1.0h"}, {5400, "1.5h"}, {7200, "2.0h"}};
    for (const auto& [s, want] : durations) EXPECT_EQ(format_duration(s), want) << s;

    const std::vector<std::pair<json, std::string>> segments = {
        {{{"app", "Code"}, {"title", "main.rs"}, {"domain", "x.com"}}, "Code: main.rs"},
        {{{"app", "Chrome"}, {"title", ""}, {"domain", "github.com"}}, "Chrome: github.com"},
        {{{"title", "Roadmap"}}, ": Roadmap"},
        {{{"app", "Slack"}}, "Slack"},
        {{{"app", 3}, {"title", nullptr}}, ""},
        {json::array(), ""},
    };
    for (const auto& [seg, want] : segments) EXPECT_EQ(segment_label(seg), want) << seg.dump();
}

TEST(DaySummaryPrompt, TimeReportLines) {
    struct Case {
        const char* name;
        json report;
        std::string want;
    };
    const json project_a = {{"project", "Atlas"},
                            {"seconds", 5400},
                            {"top_segments",
                             {{{"app", "Code"}, {"title", "api.rs"}},
                              {{"app", ""}, {"title", ""}},
                              {{"app", "Chrome"}, {"domain", "docs.rs"}},
                              {{"app", "Term"}}}}};
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back({{"project", "p" + std::to_string(i)}, {"seconds", 120}});
    const std::vector<Case> cases = {
        {"under a minute", {{"total_seconds", 59}, {"projects", {project_a}}}, ""},
        {"not a number", {{"total_seconds", "3600"}}, ""},
        {"not an object", json::array(), ""},
        {"a minute, no projects", {{"total_seconds", 60}}, "Total tracked: 1m\n"},
        {"labels from the first three segments only",
         {{"total_seconds", 5400.0}, {"projects", {project_a}}},
         "Total tracked: 1.5h\n- Atlas: 1.5h (Code: api.rs; Chrome: docs.rs)\n"},
        {"skipped elements, unnamed project",
         {{"total_seconds", 4000},
          {"projects", {"junk", {{"project", "short"}, {"seconds", 59}}, {{"seconds", 89}, {"top_segments", "x"}}}}},
         "Total tracked: 1.1h\n- ?: 1m\n"},
        {"eight at most, skipped ones counted",
         {{"total_seconds", 3600}, {"projects", nine}},
         "Total tracked: 1.0h\n- p0: 2m\n- p1: 2m\n- p2: 2m\n- p3: 2m\n- p4: 2m\n- p5: 2m\n- p6: 2m\n- p7: 2m\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_report_text(c.report), c.want) << c.name;
}

TEST(DaySummaryPrompt, IdentityNotesAreTrimmedAndCut) {
    EXPECT_EQ(identity_notes("  \n Ada, engineer \t"), "Ada, engineer");
    // 2,999 bytes then a two-byte character: it does not fit and goes whole.
    EXPECT_EQ(identity_notes(std::string(2'999, 'a') + "\xc3\xa9"), std::string(2'999, 'a'));
    EXPECT_EQ(identity_notes(std::string(3'000, 'a')), std::string(3'000, 'a'));
}

TEST(DaySummaryPrompt, UserMessageForTodayAndForAPastDay) {
    DayContext c;
    c.day = year_month_day{year{2025}, December, day{15}};
    c.today = "2025-12-15";
    c.now = "17:05";
    c.is_today = true;
    c.activity_log = "  10:00 wrote the plan\n";
    c.time_report = "Total tracked: 2.0h\n";
    EXPECT_EQ(day_label(c.day), "Monday, December 15");
    EXPECT_EQ(user_message(c),
              "The day to summarize is today, Monday, December 15. Local time now: 17:05.\n\n"
              "ACTIVITY LOG (machine summaries of that day's on-screen activity):\n  10:00 wrote the plan\n\n\n"
              "TIME REPORT (foreground time tracked that day):\nTotal tracked: 2.0h\n\n\n"
              "Write the day summary now.");

    c.is_today = false;
    c.day = year_month_day{year{2026}, March, day{1}};
    c.today = "2026-03-04";
    c.identity_notes = "Ada";
    c.activity_log = " \n";
    EXPECT_EQ(user_message(c),
              "The day to summarize is Sunday, March 1 (a past day; today is 2026-03-04).\n\n"
              "IDENTITY NOTES (who the user is, their ongoing projects and goals):\nAda\n\n"
              "TIME REPORT (foreground time tracked that day):\nTotal tracked: 2.0h\n\n\n"
              "Write the day summary now.");
}

}  // namespace
}  // namespace tarnwick::gui::daily_summary
