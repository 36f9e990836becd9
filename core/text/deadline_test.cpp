// Deadlines read from English and Swedish phrases against a reference day.
#include <gtest/gtest.h>

#include <thread>

#include "core/text/deadline.h"

namespace tarnwick::deadline {
namespace {

using namespace std::chrono;

constexpr Date day(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, std::chrono::day{d}}; }
LocalDateTime at(Date d, int h, int m = 0) { return {d, duration_cast<microseconds>(hours{h} + minutes{m})}; }

const Date WED = day(2025, 3, 5);  // a Wednesday

std::string show(const std::optional<Deadline>& d) {
    if (!d) return "none";
    std::string s = std::to_string(static_cast<int>(d->date.year())) + "-" +
                    std::to_string(static_cast<unsigned>(d->date.month())) + "-" +
                    std::to_string(static_cast<unsigned>(d->date.day()));
    if (d->time) s += " " + std::to_string(d->time->count() / 60) + ":" + std::to_string(d->time->count() % 60);
    return s;
}

TEST(Deadline, PhrasesAgainstAReference) {
    struct Case {
        std::string text;
        LocalDateTime ref;
        std::string want;
    };
    const LocalDateTime ref = at(WED, 10);
    const Case cases[] = {
        {"Please send it by Friday", ref, "2025-3-7"},
        {"by Wednesday", ref, "2025-3-5"},
        {"by friday at 3pm", ref, "2025-3-7 15:0"},
        {"innan fredag kl 15", ref, "2025-3-7 15:0"},
        {"by Friday, 9.30", ref, "2025-3-7 9:30"},
        {"SENAST FREDAGEN", ref, "2025-3-7"},
        {"tomorrow 9:30", ref, "2025-3-6 9:30"},
        {"i morgon", ref, "2025-3-6"},
        {"deadline: 2025-04-01", ref, "2025-4-1"},
        {"due by 2025-02-30", ref, "none"},
        {"by 20 March", ref, "2025-3-20"},
        {"by 20 March", at(day(2025, 4, 15), 10), "none"},
        {"by 20 March", at(day(2025, 6, 1), 10), "2026-3-20"},
        {"senast den 3 mars", at(day(2025, 3, 1), 10), "2025-3-3"},
        {"due on March 21st, 2026", ref, "2026-3-21"},
        {"by 29 February", ref, "none"},
        {"by end of week", at(day(2025, 3, 8), 10), "2025-3-9"},   // Saturday
        {"by end of week", at(day(2025, 3, 9), 10), "2025-3-9"},   // Sunday
        {"by end of week", at(day(2025, 3, 3), 10), "2025-3-7"},   // Monday
        {"by EOD", ref, "2025-3-5"},
        {"before end of day", ref, "2025-3-5"},
        {"innan dagen är slut", ref, "2025-3-5"},
        {"today", ref, "2025-3-5"},
        {"Today I write it, due by Friday", ref, "2025-3-7"},
        {"Please reply by Friday. It has to be before 17:00", ref, "2025-3-7 17:0"},
        {"Please reply by Friday! It has to be before 17:00", ref, "2025-3-7"},
        {"Please reply by Friday? It has to be before 17:00", ref, "2025-3-7"},
        {"Please reply by Friday\nIt has to be before 17:00", ref, "2025-3-7"},
        {"before 15:00", ref, "2025-3-5 15:0"},
        {"before 15:00", at(WED, 16), "none"},
        {"by 15:00 next week", ref, "none"},
        {"by 5", ref, "none"},
        {"by kl 5", at(WED, 1), "2025-3-5 5:0"},
        {"tomorrow by 12am", ref, "2025-3-6 0:0"},
        {"by 12pm", ref, "2025-3-5 12:0"},
        {"by 13pm", ref, "none"},
        {"by 25:00", ref, "none"},
        {"Mar 3, 2025 at 10:30 ... could you send it by Friday?", at(day(2025, 3, 10), 10), "none"},
        {"5 March 2025, 14:02 - today please, before 16:00", at(day(2025, 3, 4), 10), "2025-3-5 16:0"},
        {"by next Friday", ref, "none"},
        {"by end of month", ref, "none"},
        {"vecka 12", ref, "none"},
        {"", ref, "none"},
        {"nothing to see here", ref, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_deadline(c.text, c.ref)), c.want) << c.text;
}

TEST(Deadline, SameDayTimesAttachAcrossSentencesOnlyWhenNothingElseFits) {
    // "today" falls on its base date, so a time candidate behind a "!" is
    // still taken; an explicit other day would not take it.
    EXPECT_EQ(show(parse_deadline("Finish it today! Before 18:00 please", at(WED, 10))), "2025-3-5 18:0");
    EXPECT_EQ(show(parse_deadline("Finish it by Friday! Before 18:00 please", at(WED, 10))), "2025-3-7");
}

TEST(Deadline, MonthNamesAndDayMonthResolution) {
    struct Case {
        std::string name;
        std::optional<unsigned> month;
    };
    const Case cases[] = {{"January", 1}, {"MAJ", 5}, {"okt.", 10}, {"sept", 9}, {"Dec", 12},
                          {"ja", std::nullopt}, {"foo", std::nullopt}, {"maä", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(month_from_name(c.name), c.month) << c.name;

    EXPECT_EQ(resolve_day_month(WED, std::nullopt, 1, 10), day(2025, 1, 10));  // 54 days back: stays
    EXPECT_EQ(resolve_day_month(WED, std::nullopt, 1, 2), day(2026, 1, 2));    // 62 days back: next year
    EXPECT_EQ(resolve_day_month(WED, "2024", 2, 29), day(2024, 2, 29));
    EXPECT_EQ(resolve_day_month(WED, std::nullopt, 2, 29), std::nullopt);
    EXPECT_EQ(resolve_day_month(WED, std::nullopt, 13, 1), std::nullopt);
    EXPECT_EQ(resolve_day_month(WED, std::nullopt, 4, 31), std::nullopt);
}

TEST(Deadline, ConcurrentFirstCallsAgree) {
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = show(parse_deadline("by friday at 3pm", at(WED, 10))); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "2025-3-7 15:0");
}

}  // namespace
}  // namespace tarnwick::deadline
