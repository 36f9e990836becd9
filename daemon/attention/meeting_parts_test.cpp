// The pieces of a meeting's context: the searches built from a title, the
// cut of long captures and of mention snippets, how a meeting's recurrence is
// judged from its days, which words pick to-dos, and when a document counts
// as knowing something beyond the calendar entry.
#include "daemon/attention/meeting_parts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tarnwick::attention {
namespace {

using nlohmann::json;

TEST(MeetingParts, SearchQueriesFromTitleAndParticipants) {
    struct Case {
        std::string title, participants;
        std::vector<std::string> queries;
    } cases[] = {
        {"Design review (Mira Holt)", "Mira Holt, Tom",
         {"\"Mira Holt\"", "\"Design review (Mira Holt)\"",
          "\"Design\" OR \"review\" OR \"Mira\" OR \"Holt\" OR \"Mira\" OR \"Holt\""}},
        {"Weekly meeting (room 4)", "", {"\"Weekly meeting (room 4)\"", "\"room\""}},
        {"Sync (ann@example.com)", "", {"\"ann@example.com\"", "\"Sync (ann@example.com)\"", "\"Sync\" OR \"ann@example.com\""}},
        {"Say \"hi\" now", "", {"\"Say \"\"hi\"\" now\""}},
        {"", "", {}},
        {"Édith Ærø (Ørjan Åsen)", "", {"\"Ørjan Åsen\"", "\"Édith Ærø (Ørjan Åsen)\"", "\"Édith\" OR \"Ørjan\" OR \"Åsen\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(event_search_queries(c.title, c.participants), c.queries) << c.title;
}

TEST(MeetingParts, LongCapturesKeepHeadAndTail) {
    const std::string exact(8000, 'x');
    EXPECT_EQ(capture_excerpt(exact), exact);
    std::string longer = std::string(3000, 'a') + "M" + std::string(5000, 'z');
    const auto cut = capture_excerpt(longer);
    EXPECT_EQ(cut, std::string(3000, 'a') + "\n[Middle of capture omitted]\n" + std::string(5000, 'z'));
    // Characters, not bytes: 9000 two-byte characters keep 3000 + 5000 of them.
    std::string wide;
    for (int i = 0; i < 9000; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(capture_excerpt(wide).size(), 8000u * 2 + std::string("\n[Middle of capture omitted]\n").size());
}

TEST(MeetingParts, SnippetsAroundAName) {
    const std::string filler(2000, 'x');
    EXPECT_EQ(snippet_around(filler, "Mira"), std::string(404, 'x') + "\u2026");
    const std::string at401 = std::string(401, 'x') + "Mira" + std::string(10, 'y');
    EXPECT_EQ(snippet_around(at401, "mira"), "\u2026" + std::string(400, 'x') + "Mira" + std::string(10, 'y'));
    const std::string at400 = std::string(400, 'x') + "MIRA";
    EXPECT_EQ(snippet_around(at400, "mira"), at400);
}

TEST(MeetingParts, CadenceFromLocalDays) {
    struct Case {
        std::vector<std::int64_t> days;
        ObservedCadence want;
    } cases[] = {
        {{}, ObservedCadence::none},
        {{10}, ObservedCadence::none},
        {{10, 11, 12}, ObservedCadence::daily},
        {{10, 12, 14}, ObservedCadence::daily},
        {{10, 17}, ObservedCadence::weekly},
        {{10, 17, 24}, ObservedCadence::weekly},
        {{10, 13, 17}, ObservedCadence::none},
        {{10, 12, 18}, ObservedCadence::weekly},
        {{10, 10}, ObservedCadence::none},
        {{10, 24, 38}, ObservedCadence::none},
    };
    for (const auto& c : cases) EXPECT_EQ(cadence_of_days(c.days), c.want) << ::testing::PrintToString(c.days);
}

TEST(MeetingParts, TermsPickAndRankTodos) {
    const identity::UserIdentity me{{"ann lee"}, {"ann@example.com"}};
    EXPECT_EQ(match_terms("Mira Holt, Tom, Ann Lee <ann@example.com>", "Q3 budget review", me),
              (std::vector<std::string>{"mira holt", "budget", "review"}));
    EXPECT_EQ(match_terms("Bo Ek <bo@example.com>", "", me), std::vector<std::string>{"bo ek"});

    const json todos = json::parse(R"([
        {"todo_id":1,"text":"Budget budget draft","done":false},
        {"todo_id":2,"text":"Call the plumber","done":false},
        {"todo_id":3,"text":"Review budget with Mira Holt","done":false},
        {"todo_id":4,"text":"Budget review notes","done":true}])");
    auto picked = open_todos_in_work(todos, {"todo:1", "todo:2", "todo:3", "todo:4", "loop-x"});
    ASSERT_EQ(picked.size(), 3u);  // the done one never
    const std::vector<std::string> terms{"mira holt", "budget", "review", "budget"};
    EXPECT_EQ(count_matching_todos(picked, terms), 2);
    rank_todos_by_terms(picked, terms);
    std::vector<std::int64_t> order;
    for (const auto& t : picked) order.push_back(t["todo_id"]);
    EXPECT_EQ(order, (std::vector<std::int64_t>{3, 1, 2}));

    EXPECT_EQ(work_item_ids(json::parse(R"([{"id":"a"},{"id":3},"b",{"x":"y"},{"id":"todo:1"}])")),
              (std::set<std::string>{"a", "todo:1"}));
}

TEST(MeetingParts, FactsAreOrderedOnceEach) {
    auto fact = [](std::int64_t id, std::int64_t confirmed, std::int64_t created) {
        db::WikiFact f;
        f.fact_id = id;
        f.last_confirmed_at = confirmed;
        f.created_at = created;
        return f;
    };
    auto facts = facts_known_at({fact(5, 10, 1), fact(2, 10, 1), fact(9, 20, 1), fact(2, 10, 1), fact(7, 30, 99)}, 50);
    order_facts(facts);
    std::vector<std::int64_t> ids;
    for (const auto& f : facts) ids.push_back(f.fact_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{9, 2, 5}));
}

TEST(MeetingParts, SubstanceCountsWhatIsKnownBeyondTheCalendar) {
    const CalendarSurfaceTest calendar = [](const json& e) { return e.value("app", "") == "Calendar"; };
    json doc = {{"target_event", {{"summary", std::string(79, 'a')}}},
                {"last_occurrence", {{"summary", std::string(39, 'b')}, {"activity_during", json::array()},
                                     {"observed_after", json::array()}}},
                {"people", json::array({{{"profile", nullptr}, {"recent_mentions", json::array()}}})},
                {"related_source_excerpts", json::array({{{"app", "Calendar"}}})},
                {"related_memory_pages", json::array()},
                {"related_memory_facts", json::array()}};
    auto s = context_substance(doc, 0, 0, calendar);
    EXPECT_EQ(s["score"], 0);
    EXPECT_EQ(s["note"], kSubstanceNote);

    doc["target_event"]["summary"] = std::string(80, 'a');
    doc["last_occurrence"]["summary"] = std::string(40, 'b');
    doc["people"][0]["recent_mentions"] = json::array({json::object()});
    doc["related_source_excerpts"].push_back({{"app", "Mail"}});
    doc["related_memory_facts"] = json::array({json::object()});
    s = context_substance(doc, 2, 1, calendar);
    EXPECT_EQ(s, (json{{"agenda", true}, {"last_occurrence", true}, {"matching_todos", 2}, {"memory", true},
                       {"note", kSubstanceNote}, {"people", true}, {"promises", 1}, {"score", 8}, {"sources", 1}}));
}

TEST(MeetingParts, LocalTimesCarryTheZoneOffsetOfTheirDate) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Stockholm", 1);
    ::tzset();
    EXPECT_EQ(format_local_time(1741080600), "2025-03-04 Tuesday 10:30 (UTC+01:00)");
    EXPECT_EQ(format_local_time(1751617800), "2025-07-04 Friday 10:30 (UTC+02:00)");
    EXPECT_EQ(hour_period_key(1741080600), "2025-03-04T10");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tarnwick::attention
