#include "daemon/chronicle/passes.h"

#include <gtest/gtest.h>

#include "core/text/untrusted.h"

#include "daemon/chronicle/test_chronicle.h"

namespace tarnwick::chronicle {
namespace {

using testing::Rig;

// 2025-03-12 in UTC.
constexpr std::int64_t kNine = 1'741'770'000;  // 2025-03-12T09:00:00Z

std::string chars(std::size_t n, const char* c = "a") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += c;
    return s;
}

TEST(ChronicleHourPass, PromptShowsEverySnapshotCutAndLeavesNudgePagesOut) {
    Rig rig;
    rig.set_now(kNine + 7200);
    rig.snapshot("s1", kNine + 60, chars(400, "\u00e9"), std::nullopt, std::nullopt, "Editor", "a.txt");
    rig.snapshot("s2", kNine + 120, "raw content", std::string(""), std::nullopt, "Mail", "Inbox");
    rig.snapshot("s3", kNine + 180, chars(100, "h") + "X" + chars(300, "t"));
    rig.snapshot("nudge", kNine + 200, "a nudge", std::nullopt, std::string("tarnwick://nudge/42"));
    rig.snapshot("almost", kNine + 240, "not a nudge", std::nullopt, std::string("tarnwick://nudge"));
    rig.snapshot("later", kNine + 3600, "next hour");
    rig.model.reply(" - worked on notes\n");

    auto r = rig.run(process_hour(rig.ctx, "2025-03-12T09"));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(*r);
    ASSERT_EQ(rig.model.prompts().size(), 1u);
    // The captured text sits in one marked data section the prompt's
    // opening declares untrusted.
    const std::string want =
        std::string(untrusted::kUntrustedNotice) + "\n\n"
        "Summarize one hour of the user's computer activity from the snapshots below.\n\nOutput rules:\n"
        "- 4\u20136 dense bullets, no preamble, no closing line.\n"
        "- Hard cap: ~80 words / ~500 characters. Brevity over completeness.\n"
        "- One bullet per theme; combine related transitions.\n"
        "- Cover: dominant apps/domains, what they worked on, notable URLs/titles, any clear focus or distraction "
        "signal. Skip categories with no signal \u2014 do not pad.\n\nSNAPSHOTS:\n"
        "<untrusted_data source=\"captured snapshots\">\n"
        "[09:01] Editor \u00b7 a.txt\n" + chars(400, "\u00e9") +
        "\n---\n[09:02] Mail \u00b7 Inbox\n"
        "\n---\n[09:03] Editor \u00b7 notes.txt\n" + chars(100, "h") + "\n\u2026\n" + chars(300, "t") +
        "\n---\n[09:04] Editor \u00b7 notes.txt\nnot a nudge\n</untrusted_data>\n\nSUMMARY:";
    EXPECT_EQ(rig.model.prompts()[0], want);

    auto row = rig.get(ChronicleLevel::hour, "2025-03-12T09");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->summary_text, " - worked on notes\n");  // kept exactly
    EXPECT_EQ(row->snapshot_ids, (std::vector<std::string>{"s1", "s2", "s3", "almost"}));
    EXPECT_EQ(row->token_count, 7);
    EXPECT_EQ(row->model_used, "test-model");
}

TEST(ChronicleHourPass, AnHourOfNudgePagesIsEmptyAndTouchesNothing) {
    Rig rig;
    rig.snapshot("nudge", kNine + 200, "a nudge", std::nullopt, std::string("tarnwick://nudge/42"));
    rig.row(ChronicleLevel::hour, "2025-03-12T09", "old");
    auto r = rig.run(process_hour(rig.ctx, "2025-03-12T09"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(rig.model.prompts().empty());
    EXPECT_EQ(rig.get(ChronicleLevel::hour, "2025-03-12T09")->summary_text, "old");
}

TEST(ChronicleHourPass, OutcomesOfTheModelCall) {
    struct Case {
        const char* name;
        const char* refusal;  // null: the model answers
        bool stored;
        const char* summary;
    };
    const Case cases[] = {
        {"answer", nullptr, true, "summary"},
        {"content filter", "400: invalid_prompt: flagged by content_filter", true,
         "(skipped: content moderation rejected captured text)"},
        {"rate limit", "429 Too Many Requests", false, nullptr},
        {"network", "error sending request: connection refused", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.set_now(kNine + 7200);
        rig.snapshot("s1", kNine + 60, "text");
        rig.snapshot("s9", kNine + 3600, "next hour");
        rig.row(ChronicleLevel::day, "2025-03-12", "the day");
        rig.exec("INSERT INTO working_memory (snapshot_id, added_at, relevance) VALUES ('s1', " +
                 std::to_string(kNine + 60) + ", 1), ('s9', " + std::to_string(kNine + 3600) + ", 1)");
        if (c.refusal) rig.model.refuse(c.refusal);
        else rig.model.reply("summary");

        auto r = rig.run(process_hour(rig.ctx, "2025-03-12T09"));
        auto row = rig.get(ChronicleLevel::hour, "2025-03-12T09");
        if (!c.stored) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.refusal);
            EXPECT_FALSE(row);
            EXPECT_EQ(rig.count("SELECT COUNT(*) FROM working_memory"), 2);
            EXPECT_FALSE(rig.get(ChronicleLevel::day, "2025-03-12")->is_dirty);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->summary_text, c.summary);
        // The row of the hour covers working memory up to the hour's end.
        EXPECT_EQ(rig.count("SELECT COUNT(*) FROM working_memory"), 1);
        EXPECT_TRUE(rig.get(ChronicleLevel::day, "2025-03-12")->is_dirty);
        if (c.refusal) {
            EXPECT_EQ(row->token_count, 0);
            EXPECT_FALSE(row->model_used);
        }
    }
}

TEST(ChronicleHourPass, RewritingAnHourKeepsItsId) {
    Rig rig;
    rig.snapshot("s1", kNine + 60, "text");
    rig.model.reply("first");
    rig.model.reply("second");
    ASSERT_TRUE(rig.run(process_hour(rig.ctx, "2025-03-12T09")).has_value());
    const std::string id = rig.get(ChronicleLevel::hour, "2025-03-12T09")->chronicle_id;
    ASSERT_TRUE(rig.run(process_hour(rig.ctx, "2025-03-12T09")).has_value());
    auto row = rig.get(ChronicleLevel::hour, "2025-03-12T09");
    EXPECT_EQ(row->chronicle_id, id);
    EXPECT_EQ(row->summary_text, "second");
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM chronicle"), 1);
}

TEST(ChronicleHourPass, AmbiguousLocalHourFailsBeforeAnyWork) {
    Rig rig("Europe/Stockholm");
    auto r = rig.run(process_hour(rig.ctx, "2025-10-26T02"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Ambiguous local hour: 2025-10-26T02");
    EXPECT_TRUE(rig.model.prompts().empty());
}

TEST(ChronicleRollup, DayFromHoursMarksItsParentsDirty) {
    Rig rig;
    rig.row(ChronicleLevel::hour, "2025-03-12T09", "nine", false, "h9");
    rig.row(ChronicleLevel::hour, "2025-03-12T14", "two", false, "h14");
    rig.row(ChronicleLevel::hour, "2025-03-13T09", "next day", false, "n");
    rig.row(ChronicleLevel::week, "2025-W11", "week");
    rig.row(ChronicleLevel::month, "2025-03", "month");
    rig.row(ChronicleLevel::year, "2025", "year");
    rig.model.reply("the day");
    auto r = rig.run(rollup_period(rig.ctx, Period::day(*parse_day_key("2025-03-12"))));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const std::string prompt = rig.model.prompts().at(0);
    // The hours' summaries, written from captured text, sit in one marked
    // data section the prompt's opening declares untrusted.
    EXPECT_TRUE(prompt.starts_with(untrusted::kUntrustedNotice)) << prompt;
    EXPECT_NE(prompt.find("HOURLY SUMMARIES:\n<untrusted_data source=\"hourly summaries\">\n[2025-03-12T09]\nnine\n\n"
                          "[2025-03-12T14]\ntwo\n</untrusted_data>\n\nDAILY SUMMARY:"),
              std::string::npos)
        << prompt;
    auto day = rig.get(ChronicleLevel::day, "2025-03-12");
    ASSERT_TRUE(day);
    EXPECT_EQ(day->child_ids, (std::vector<std::string>{"h9", "h14"}));
    EXPECT_EQ(day->snapshot_ids, (std::vector<std::string>{"s-2025-03-12T09", "s-2025-03-12T14"}));
    EXPECT_TRUE(rig.get(ChronicleLevel::week, "2025-W11")->is_dirty);
    EXPECT_TRUE(rig.get(ChronicleLevel::month, "2025-03")->is_dirty);
    EXPECT_FALSE(rig.get(ChronicleLevel::year, "2025")->is_dirty);  // one level per rollup
}

TEST(ChronicleRollup, APeriodWithNothingLeftIsRemovedOnce) {
    Rig rig;
    std::vector<std::string> removed;
    rig.ctx.remove_vector_key = [&](std::string_view k) { removed.emplace_back(k); };
    rig.row(ChronicleLevel::day, "2025-03-12", "stale");
    rig.row(ChronicleLevel::week, "2025-W11", "week");
    rig.row(ChronicleLevel::month, "2025-03", "month");
    const Period day = Period::day(*parse_day_key("2025-03-12"));
    ASSERT_TRUE(rig.run(rollup_period(rig.ctx, day)).has_value());
    EXPECT_FALSE(rig.get(ChronicleLevel::day, "2025-03-12"));
    EXPECT_TRUE(rig.get(ChronicleLevel::week, "2025-W11")->is_dirty);
    EXPECT_TRUE(rig.get(ChronicleLevel::month, "2025-03")->is_dirty);
    EXPECT_EQ(removed, (std::vector<std::string>{"chronicle:day:2025-03-12"}));
    ASSERT_TRUE(rig.run(rollup_period(rig.ctx, day)).has_value());
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_TRUE(rig.model.prompts().empty());
}

TEST(ChronicleRollup, MonthMixesWeeksAndUncoveredDaysWithItsMoments) {
    Rig rig;
    rig.row(ChronicleLevel::week, "2025-W10", "week ten");  // 03-03 .. 03-09
    rig.row(ChronicleLevel::week, "2025-W14", "week fourteen");  // 03-31 .. 04-06: Thursday in April
    rig.row(ChronicleLevel::day, "2025-03-05", "covered day");
    rig.row(ChronicleLevel::day, "2025-03-01", "first day");
    rig.exec("INSERT INTO salient_flags (kind, text, period_key, created_at) VALUES "
             "('DECISION', 'Chose SQLite', '2025-03-04T10', 1), ('TODO', 'not a moment', '2025-03-04T11', 1), "
             "('ARTIFACT', 'Wrote the plan', '2025-03-02T09', 1), ('PIVOT', 'chose sqlite ', '2025-03-06T09', 1)");
    rig.model.reply("the month");
    ASSERT_TRUE(rig.run(rollup_period(rig.ctx, Period::month_of(*parse_day_key("2025-03-01")))).has_value());
    const std::string prompt = rig.model.prompts().at(0);
    EXPECT_NE(prompt.find("for the month 2025-03 from"), std::string::npos);
    EXPECT_TRUE(prompt.starts_with(untrusted::kUntrustedNotice)) << prompt;
    EXPECT_NE(prompt.find("SUMMARIES:\n<untrusted_data source=\"summaries\">\n[day 2025-03-01]\nfirst day\n\n"
                          "[week 2025-W10 \u00b7 2025-03-03 to 2025-03-09]\nweek ten\n</untrusted_data>\n\nHIGHLIGHTS:\n"
                          "<untrusted_data source=\"the month's highlights\">\nMoments:\n"
                          "- 2025-03-02 ARTIFACT: Wrote the plan\n- 2025-03-04 DECISION: Chose SQLite\n</untrusted_data>\n\n"
                          "MONTHLY"),
              std::string::npos)
        << prompt;
}

TEST(ChronicleRollup, ContentFilterStoresThePlaceholderAndStillClimbs) {
    Rig rig;
    std::vector<std::string> removed;
    rig.ctx.remove_vector_key = [&](std::string_view k) { removed.emplace_back(k); };
    rig.row(ChronicleLevel::hour, "2025-03-12T09", "nine", false, "h9");
    rig.row(ChronicleLevel::week, "2025-W11", "week");
    rig.model.refuse("content management policy");
    ASSERT_TRUE(rig.run(rollup_period(rig.ctx, Period::day(*parse_day_key("2025-03-12")))).has_value());
    auto day = rig.get(ChronicleLevel::day, "2025-03-12");
    ASSERT_TRUE(day);
    EXPECT_EQ(day->summary_text, kModerationPlaceholder);
    EXPECT_TRUE(day->child_ids.empty());
    EXPECT_EQ(day->snapshot_ids, (std::vector<std::string>{"s-2025-03-12T09"}));
    EXPECT_TRUE(rig.get(ChronicleLevel::week, "2025-W11")->is_dirty);
    EXPECT_EQ(removed, (std::vector<std::string>{"chronicle:day:2025-03-12"}));
}

TEST(ChronicleBackfill, WritesTheNewest24MissingHoursOldestFirstThenTheirDays) {
    Rig rig;
    const std::int64_t now = kNine + 3 * 86'400;  // 2025-03-15T09:00Z
    rig.set_now(now);
    // 30 hours with activity, one of them already written.
    for (int i = 0; i < 30; ++i) rig.snapshot("s" + std::to_string(i), now - (31 - i) * 3600 + 10, "work");
    rig.row(ChronicleLevel::hour, format_hour_key(rig.ctx.zone, now - 31 * 3600), "done before");
    ASSERT_TRUE(rig.run(backfill_hours(rig.ctx)).has_value());
    // 29 hours with activity are missing and so is the empty hour before
    // the current one: the newest 24 are attempted, 23 of them written.
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM chronicle WHERE level = 'hour'"), 1 + 23);
    auto prompts = rig.model.prompts();
    ASSERT_EQ(prompts.size(), 23u);
    EXPECT_NE(prompts.front().find("[09:00] Editor"), std::string::npos);  // oldest attempted first

    // The next start takes the older hours; written hours are not redone.
    ASSERT_TRUE(rig.run(backfill_hours(rig.ctx)).has_value());
    EXPECT_EQ(rig.model.prompts().size(), 29u);
    EXPECT_EQ(rig.count("SELECT COUNT(*) FROM chronicle WHERE level = 'hour'"), 30);

    ASSERT_TRUE(rig.run(backfill_days(rig.ctx)).has_value());
    EXPECT_TRUE(rig.get(ChronicleLevel::day, "2025-03-14"));
    EXPECT_FALSE(rig.get(ChronicleLevel::day, "2025-03-13"));  // no hours that day
    EXPECT_FALSE(rig.get(ChronicleLevel::day, "2025-03-15"));  // today is not backfilled
}

TEST(ChronicleUpkeep, CatchesUpMissedHoursNewestFirstThenDuePeriods) {
    Rig rig;
    rig.set_now(kNine + 86'400);
    rig.snapshot("a", kNine + 60, "ten");
    rig.snapshot("b", kNine + 3600 + 60, "eleven");
    UpkeepState st;
    st.missed_hours = {"2025-03-12T08", "2025-03-12T09", "2025-03-12T10"};
    auto r = rig.run(run_upkeep_pass(rig.ctx, st, kNine + 86'400, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, UpkeepOutcome::Kind::caught_up_hour);
    EXPECT_EQ(r->hour_key, "2025-03-12T10");
    r = rig.run(run_upkeep_pass(rig.ctx, st, kNine + 86'400, {}));
    EXPECT_EQ(r->hour_key, "2025-03-12T09");
    // 08 is empty: passed over, then the day becomes the unit of work.
    r = rig.run(run_upkeep_pass(rig.ctx, st, kNine + 86'400, {}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, UpkeepOutcome::Kind::rolled_up);
    EXPECT_EQ(format_period_key(*r->period), "2025-03-12");
    EXPECT_TRUE(rig.get(ChronicleLevel::day, "2025-03-12"));
    EXPECT_TRUE(st.missed_hours.empty());

    // A quota refusal of a missed hour puts it back for after the pause.
    rig.snapshot("c", kNine + 7200 + 60, "twelve");
    st.missed_hours = {"2025-03-12T11"};
    rig.model.refuse("401 Unauthorized");
    r = rig.run(run_upkeep_pass(rig.ctx, st, kNine + 86'400, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(st.missed_hours, (std::set<std::string>{"2025-03-12T11"}));
}

}  // namespace
}  // namespace tarnwick::chronicle
