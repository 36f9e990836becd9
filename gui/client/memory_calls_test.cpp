#include "gui/client/memory_calls.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/api/test_records.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

// Each call sends exactly one request: its method, its path with the query
// in the order given, and its body; the reply comes back as it arrived.
TEST(MemoryCalls, EachCallSendsItsOneRequest) {
    FakeDaemon daemon{"t"};
    daemon.on_unmatched(DaemonReply{200, R"({"rows":[1,2],"note":"as sent"})"});
    auto client = *build_client_with_token(daemon.port(), "t");
    struct Case {
        const char* name;
        std::function<Reply(const McpClient&)> call;
        const char* method;
        const char* target;
        const char* body;  // nullptr: a GET without a body
    } cases[] = {
        {"search", [](auto& c) { return search(c, "tax return", 20); }, "GET", "/search?q=tax%20return&limit=20",
         nullptr},
        {"chronicle, an empty period still sent", [](auto& c) { return fetch_chronicle(c, "day", ""); }, "GET",
         "/chronicle?level=day&period=", nullptr},
        {"working memory", [](auto& c) { return fetch_working_memory(c, 40, true); }, "GET",
         "/working-memory?limit=40&include_chat=1", nullptr},
        {"recent activity never asks for enrichment", [](auto& c) { return fetch_recent_activity(c, 30, 12, true); },
         "GET", "/recent-activity?minutes=30&limit=12&enrich=0&include_chat=1", nullptr},
        {"wiki search", [](auto& c) { return search_wiki(c, "ana", 10); }, "GET", "/wiki/search?q=ana&limit=10",
         nullptr},
        {"wiki page", [](auto& c) { return fetch_wiki_page(c, "ana-berg"); }, "GET", "/wiki/page?slug=ana-berg",
         nullptr},
        {"entity stats", [](auto& c) { return fetch_entity_stats(c, 7, 20); }, "GET", "/stats/entities?limit=20&days=7",
         nullptr},
        {"place stats without since, a negative day count",
         [](auto& c) { return fetch_place_stats(c, -3, std::nullopt, 10); }, "GET", "/stats/places?limit=10&days=-3",
         nullptr},
        {"place stats since", [](auto& c) { return fetch_place_stats(c, 7, 1700000000, 10); }, "GET",
         "/stats/places?limit=10&days=7&since=1700000000", nullptr},
        {"focus stats", [](auto& c) { return fetch_focus_stats(c, "today", 8); }, "GET",
         "/stats/focus?range=today&limit=8", nullptr},
        {"rules", [](auto& c) { return fetch_rules(c, false); }, "GET", "/rules?include_disabled=0", nullptr},
        {"time report without arguments",
         [](auto& c) { return fetch_time_report(c, std::nullopt, std::nullopt, std::nullopt); }, "GET", "/time/report",
         nullptr},
        {"time report with only its end",
         [](auto& c) { return fetch_time_report(c, std::nullopt, std::nullopt, std::string("2026-12-28")); }, "GET",
         "/time/report?to=2026-12-28", nullptr},
        {"time report with a given empty period",
         [](auto& c) { return fetch_time_report(c, std::string(), std::string("a"), std::nullopt); }, "GET",
         "/time/report?period=&from=a", nullptr},
        {"recent events", [](auto& c) { return fetch_recent_events(c, 40); }, "GET", "/events/recent?limit=40",
         nullptr},
        {"examples of no surface left", [](auto& c) { return fetch_inline_examples(c, {" ", ""}); }, "GET",
         "/inline/examples", nullptr},
        {"examples of trimmed surfaces", [](auto& c) { return fetch_inline_examples(c, {"a ", "", " b"}); }, "GET",
         "/inline/examples?surface=a%2Cb", nullptr},
        {"a stated rule", [](auto& c) { return post_stated_style(c, {{"action", "forget"}, {"bullet", "x"}}); }, "POST",
         "/style/stated", R"({"action":"forget","bullet":"x"})"},
        {"examples", [](auto& c) { return post_inline_examples(c, {{"action", "forget"}, {"example_id", 3}}); }, "POST",
         "/inline/examples", R"({"action":"forget","example_id":3})"},
        {"a new rule",
         [](auto& c) {
             return create_rule(c, json::parse(R"({"label":"stand-up","prompt":"Ask about the plan","schedule_kind":"once",
                 "hour":9,"minute":0,"fire_at":null,"interval_minutes":0,"days_of_week":""})"));
         },
         "POST", "/rules",
         R"({"label":"stand-up","prompt":"Ask about the plan","schedule_kind":"once","hour":9,"minute":0,
             "fire_at":null,"interval_minutes":0,"days_of_week":""})"},
        {"a rule id of digits goes as text", [](auto& c) { return delete_rule(c, "42"); }, "POST", "/rules/delete",
         R"({"rule_id":"42"})"},
        {"a pause without a duration", [](auto& c) { return pause_capture(c, std::nullopt); }, "POST",
         "/capture/pause", "{}"},
        {"a pause of half an hour", [](auto& c) { return pause_capture(c, 1800); }, "POST", "/capture/pause",
         R"({"duration_s":1800})"},
        {"resume", [](auto& c) { return resume_capture(c); }, "POST", "/capture/resume", "{}"},
        {"the whole blacklist",
         [](auto& c) { return set_capture_blacklist(c, json::array({{{"kind", "app"}, {"pattern", " Bank "}}})); },
         "POST", "/capture/blacklist", R"({"rules":[{"kind":"app","pattern":" Bank "}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.clear_requests();
        auto reply = c.call(client);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(*reply, json::parse(R"({"rows":[1,2],"note":"as sent"})"));
        // (The client's first call also asks "/health" who is listening.)
        std::vector<tarnwick::testing::DaemonRequest> sent;
        for (auto& r : daemon.requests())
            if (r.path() != "/health") sent.push_back(std::move(r));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].target, c.target);
        if (c.body) {
            EXPECT_EQ(json::parse(sent[0].body), json::parse(c.body));
        }
        api::test::expect_bodies_fit_their_records(sent);
    }
}

// A refused or failed request is the call's failure, never a default reply.
TEST(MemoryCalls, TheDaemonsRefusalIsTheCallsFailure) {
    FakeDaemon daemon{"t"};
    daemon.on_unmatched(DaemonReply{503, R"({"error":"database is not available"})"});
    auto client = *build_client_with_token(daemon.port(), "t");
    auto got = search(client, "x", 1);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().daemon);
    EXPECT_EQ(got.error().daemon->status.substr(0, 3), "503");
    auto posted = pause_capture(client, 60);
    ASSERT_FALSE(posted);
    ASSERT_TRUE(posted.error().daemon);
    EXPECT_EQ(posted.error().daemon->body, R"({"error":"database is not available"})");
}

}  // namespace
}  // namespace tarnwick::gui::client
