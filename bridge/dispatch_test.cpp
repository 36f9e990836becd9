#include "bridge/dispatch.h"
#include "bridge/daemon_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::bridge {
namespace {

using nlohmann::json;

std::string path_of(const std::string& tool, const json& args) {
    const Route r = route_for_tool(tool, args);
    if (std::holds_alternative<NoIds>(r)) return "(no ids)";
    if (std::holds_alternative<UnknownTool>(r)) return "(unknown)";
    return std::get<RoutePath>(r).path;
}

TEST(RouteForTool, DefaultsLimitsAndEncodingPerTool) {
    json many_ids = json::array();
    std::string first20;
    for (int i = 1; i <= 25; ++i) {
        many_ids.push_back("s" + std::to_string(i));
        if (i <= 20) first20 += (i > 1 ? "%2C" : "") + std::string("s") + std::to_string(i);
    }
    struct Case {
        const char* tool;
        json args;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"search_memory", json::object(), "/search?q=&limit=20"},
        {"search_memory", {{"query", "three word query"}, {"limit", 50}}, "/search?q=three+word+query&limit=50"},
        {"search_memory", {{"query", "a&b=c/d+e,f é"}}, "/search?q=a%26b%3Dc%2Fd%2Be%2Cf+%C3%A9&limit=20"},
        {"search_memory", {{"query", 42}, {"limit", 5.0}}, "/search?q=&limit=20"},
        {"search_memory", {{"limit", -3}}, "/search?q=&limit=20"},
        {"search_memory", {{"limit", "7"}}, "/search?q=&limit=20"},
        {"search_memory", {{"limit", 18446744073709551615ull}}, "/search?q=&limit=18446744073709551615"},
        {"search_memory", json::array({1, 2}), "/search?q=&limit=20"},  // arguments that are no object
        {"get_snapshots", {{"ids", {"a", 3, "b"}}}, "/snapshots?ids=a%2Cb"},
        {"get_snapshots", {{"ids", many_ids}}, "/snapshots?ids=" + first20},
        {"get_snapshots", {{"ids", "a"}, {"snapshot_ids", {"x"}}}, "(no ids)"},
        {"get_snapshots", {{"snapshot_ids", {"x", "y"}}}, "/snapshots?ids=x%2Cy"},
        {"get_snapshots", {{"ids", json::array({1, 2})}}, "(no ids)"},
        {"get_snapshots", json::object(), "(no ids)"},
        {"read_session", {{"app", "slack"}, {"from", 100}, {"to", " 200 "}},
         "/session?app=slack&from=100&to=200&limit=10"},
        {"read_session", {{"app", "google chrome"}, {"from", 1.5}},
         "/session?app=google+chrome&from=0&to=9223372036854775807&limit=10"},
        {"read_session", {{"from", "-5"}, {"to", "+7"}, {"limit", 0}}, "/session?app=&from=-5&to=7&limit=0"},
        {"read_session", {{"from", "12x"}, {"to", "99999999999999999999"}},
         "/session?app=&from=0&to=9223372036854775807&limit=10"},
        {"search_wiki", {{"query", "Ilvo Kestrin"}}, "/wiki/search?q=Ilvo+Kestrin&limit=10"},
        {"get_wiki_page", {{"slug", "ilvo-kestrin"}}, "/wiki/page?slug=ilvo-kestrin"},
        {"get_wiki_page", json::object(), "/wiki/page?slug="},
        {"list_wiki", {{"type", "person"}}, "/wiki/list?limit=50&type=person"},
        {"list_wiki", {{"type", ""}, {"limit", 5}}, "/wiki/list?limit=5"},
        {"get_recent_activity", json::object(), "/recent-activity?minutes=30&limit=20"},
        {"get_recent_activity", {{"minutes", 1000}, {"limit", 99}}, "/recent-activity?minutes=1000&limit=99"},
        {"get_working_memory", json::object(), "/working-memory?limit=40"},
        {"get_promises", {{"query", "report"}, {"include_closed", true}}, "/promises?q=report&include_closed=true"},
        {"get_promises", {{"include_closed", "true"}}, "/promises?q=&include_closed=false"},
        {"get_chronicle", {{"period", "2026-07-12"}}, "/chronicle?level=day&period=2026-07-12"},
        {"get_chronicle", {{"level", "week"}, {"period", "2026-W28"}}, "/chronicle?level=week&period=2026-W28"},
        // The level cannot smuggle extra parameters into the query.
        {"get_chronicle", {{"level", "day&period=x"}}, "/chronicle?level=day%26period%3Dx&period="},
        {"get_time_report", {{"to", "2026-07-12"}}, "/time/report?to=2026-07-12"},
        {"get_time_report", {{"period", ""}, {"from", "2026-07-01"}}, "/time/report?from=2026-07-01"},
        {"get_time_report", {{"period", "this_week"}, {"from", "a"}, {"to", "b"}},
         "/time/report?period=this_week&from=a&to=b"},
        {"get_time_report", json::object(), "/time/report"},
        {"list_time_rules", {{"ignored", 1}}, "/time/rules"},
        {"get_nudge_history", {{"limit", 0}}, "/nudges/history?q=&since=0&limit=1"},
        {"get_nudge_history", {{"limit", 99}, {"since", -5}}, "/nudges/history?q=&since=-5&limit=10"},
        {"get_nudge_history", {{"since", "5"}}, "/nudges/history?q=&since=0&limit=3"},
        {"get_attention_context", {{"limit", 0}}, "/attention?q=&limit=0"},
        {"get_attention_context", {{"limit", 100}, {"query", "Edda"}}, "/attention?q=Edda&limit=30"},
        {"get_attention_context", json::object(), "/attention?q=&limit=20"},
        {"get_memory_facts", {{"query", "x"}, {"known_at", 100}}, "/work/facts?q=x&known_at=100"},
        {"get_memory_facts", {{"known_at", "100"}}, "/work/facts?q="},
        {"get_work_context", {{"summary", "morning_brief"}}, "/work/context?q=&summary=morning_brief"},
        {"get_work_context", json::object(), "/work/context?q=&summary="},
        {"Search_Memory", json::object(), "(unknown)"},
        {"update_promise", json::object(), "(unknown)"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_of(c.tool, c.args), c.path) << c.tool << " " << c.args.dump();
}

TEST(EncodeQueryValue, KeepsUnreservedBytesOnly) {
    EXPECT_EQ(encode_query_value(""), "");
    EXPECT_EQ(encode_query_value("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(encode_query_value("a b&c,d/e+f"), "a+b%26c%2Cd%2Fe%2Bf");
    EXPECT_EQ(encode_query_value("\xC3\xA9\n%"), "%C3%A9%0A%25");
}

}  // namespace
}  // namespace tarnwick::bridge
