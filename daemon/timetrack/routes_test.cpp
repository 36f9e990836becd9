// The time routes through the daemon's route table on a real database.
#include "daemon/timetrack/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::timetrack {
namespace {

using nlohmann::json;

// The report as the route writes it.
std::string time_report_bytes(const TimeReport& r, std::string from, std::string to, std::size_t rules_count) {
    return api::record_to_json(time_report_reply(r, std::move(from), std::move(to), rules_count)).dump();
}

class TimeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        ctx_.db = *db;
        ctx_.blocking = &pool_;
        ASSERT_TRUE(register_routes(table_).has_value());
    }
    server::RouteResult post(std::string_view path, std::string_view body) {
        return tarnwick::testing::route_post(table_, path, body, ctx_);
    }
    server::RouteResult get(std::string_view path, server::QueryMap q = {}) {
        return tarnwick::testing::route_get(table_, path, q, ctx_);
    }
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    db::testing::TempDir dir_;
    BlockingPool pool_{2};
    server::RouteTable table_;
    server::RouteContext ctx_;
};

TEST_F(TimeRoutes, AddListDeleteAndTheThirtyDaySum) {
    const std::int64_t hour = now() / 3600 * 3600;
    ctx_.db->write([&](db::Connection& c) {
        return flush_ledger(c, {{hour - 3 * 86400, "Chrome", "docs.acme.com", "Plan", 600},
                                {hour - 40 * 86400, "Chrome", "acme.com", "Old", 900},
                                {hour - 3600, "Slack", "", "acme", 60}});
    });
    auto added = post("/time/rules", R"({"project":"  Acme ","domain":"ACME.com"})");
    ASSERT_TRUE(added.has_value()) << added.error().message;
    EXPECT_EQ((*added)["ok"], true);
    EXPECT_EQ((*added)["matched_seconds_last_30_days"], 600.0);
    const json rule = (*added)["rule"];
    EXPECT_EQ(rule["project"], "Acme");
    EXPECT_EQ(rule["domain"], "acme.com");
    EXPECT_TRUE(rule["app"].is_null());
    EXPECT_TRUE(rule["title_contains"].is_null());
    EXPECT_EQ(rule["source"], "user");
    EXPECT_EQ(rule.dump().substr(0, 6), R"({"app")");  // keys in byte order

    // The positional form; only the project is required.
    auto second = post("/time/rules", R"(["beta", null, null, "Plan"])");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    auto listed = get("/time/rules");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ((*listed)["rules"].size(), 2u);
    EXPECT_EQ((*listed)["rules"][0]["project"], "Acme");
    EXPECT_EQ((*listed)["rules"][1]["project"], "beta");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"project":"UNCLASSIFIED","app":"x"})", "'Unclassified' is a reserved bucket name"},
        {R"({"project":"  ","app":"x"})", "project name must not be empty"},
        {R"({"project":"p","app":"","domain":" "})", "a rule needs at least one matcher (app, domain, or title_contains)"},
        {R"([])", "invalid body: invalid length 0, expected record Req with 4 elements (line 1, column 2)"},
        {R"({"app":"x"})", "invalid body: missing field `project` (line 1, column 11)"},
    };
    for (const auto& [body, message] : refused) {
        auto r = post("/time/rules", body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error().message, message);
    }

    auto gone = post("/time/rules/delete", json{{"rule_id", rule["rule_id"]}}.dump());
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(*gone, json({{"ok", true}}));
    EXPECT_EQ(*post("/time/rules/delete", json{{"rule_id", rule["rule_id"]}}.dump()), json({{"ok", false}}));
    auto typed = post("/time/rules/delete", R"({"rule_id":"7"})");
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().message.substr(0, 27), "invalid body: invalid type:");
}

TEST_F(TimeRoutes, ReportAppliesRulesToPastTimeAndNamesItsSpan) {
    const auto* zone = date::current_zone();
    const std::int64_t yesterday_noon = now() - 86400;
    const std::int64_t hour = yesterday_noon / 3600 * 3600;
    ctx_.db->write([&](db::Connection& c) {
        return flush_ledger(c, {{hour, "Code", "", "tarnwick - main.cpp", 1800}, {hour, "Slack", "", "team", 300}});
    });
    auto before = get("/time/report", {{"period", "yesterday"}});
    ASSERT_TRUE(before.has_value()) << before.error().message;
    EXPECT_EQ((*before)["rules_count"], 0);
    EXPECT_EQ((*before)["unclassified_seconds"], 1800.0);
    EXPECT_EQ((*before)["category_seconds"], 300.0);
    ASSERT_TRUE(post("/time/rules", R"({"project":"Tarnwick","app":"code","title_contains":"main"})").has_value());
    auto after = get("/time/report", {{"period", " yesterday "}});
    ASSERT_TRUE(after.has_value());
    const json& rep = *after;
    EXPECT_EQ(rep["rules_count"], 1);
    EXPECT_EQ(rep["project_seconds"], 1800.0);
    EXPECT_EQ(rep["projects"][0]["project"], "Tarnwick");
    EXPECT_EQ(rep["projects"][0]["kind"], "project");
    EXPECT_EQ(rep["projects"][0]["top_segments"][0]["title"], "tarnwick - main.cpp");
    EXPECT_EQ(rep["projects"][1]["project"], "Messaging");
    EXPECT_EQ(rep["accounting_basis"], "recorded_foreground_intervals");
    EXPECT_EQ(rep["from"], local_minute_text(rep["from_ts"].get<std::int64_t>(), *zone));
    EXPECT_EQ(rep["from"].get<std::string>().substr(11), "00:00");
    EXPECT_EQ(rep["to"].get<std::string>().substr(11), "23:59");
    for (const char* k : {"accounting_basis", "category_seconds", "from", "from_ts", "historical_quality",
                          "project_seconds", "projects", "rules_count", "to", "to_ts", "total_seconds",
                          "unclassified_seconds"})
        EXPECT_TRUE(rep.contains(k)) << k;
    EXPECT_EQ(rep.size(), 12u);

    auto bad = get("/time/report", {{"period", "Today"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "unknown period 'Today'");
    EXPECT_EQ(bad.error().status(), 400);  // the caller's mistake, not the daemon's failure
    auto bad_date = get("/time/report", {{"from", "01/03/2025"}, {"period", "today"}});
    ASSERT_FALSE(bad_date.has_value());
    EXPECT_EQ(bad_date.error().message, "invalid date '01/03/2025', expected YYYY-MM-DD");
    EXPECT_EQ(bad_date.error().status(), 400);
    auto reversed = get("/time/report", {{"from", "2026-03-10"}, {"to", "2026-03-01"}});
    ASSERT_FALSE(reversed.has_value());
    EXPECT_EQ(reversed.error().message, "'to' date is before 'from' date");
    EXPECT_EQ(reversed.error().status(), 400);
}

// The report's bytes: every total and every day's time a number, or null
// when it is not finite.
TEST(TimeReportBytes, TheReportIsWrittenAsItAlwaysWas) {
    const double inf = std::numeric_limits<double>::infinity();
    TimeReport r{.from_ts = 100, .to_ts = 200, .total_seconds = 90.5, .project_seconds = inf,
                 .category_seconds = 0, .unclassified_seconds = 30, .accounting_basis = "recorded_foreground_intervals",
                 .historical_quality = "complete"};
    r.projects.push_back(TimeBucket{.project = "Harbour",
                                    .kind = "project",
                                    .seconds = 60,
                                    .by_day = {{"2027-01-01", 45}, {"2027-01-02", inf}},
                                    .top_segments = {{"Code", "", "main.cpp", 40}, {"Firefox", "example.org", "docs", -inf}},
                                    .top_segments_seconds = 40,
                                    .omitted_segments_seconds = 20.25});
    EXPECT_EQ(time_report_bytes(r, "2027-01-01 00:00", "2027-01-02 23:59", 3),
              R"({"accounting_basis":"recorded_foreground_intervals","category_seconds":0.0,"from":"2027-01-01 00:00",)"
              R"("from_ts":100,"historical_quality":"complete","project_seconds":null,"projects":[{"by_day":)"
              R"({"2027-01-01":45.0,"2027-01-02":null},"kind":"project","omitted_segments_seconds":20.25,)"
              R"("project":"Harbour","seconds":60.0,"top_segments":[{"app":"Code","domain":"","seconds":40.0,)"
              R"("title":"main.cpp"},{"app":"Firefox","domain":"example.org","seconds":null,"title":"docs"}],)"
              R"("top_segments_seconds":40.0}],"rules_count":3,"to":"2027-01-02 23:59","to_ts":200,)"
              R"("total_seconds":90.5,"unclassified_seconds":30.0})");
    EXPECT_EQ(time_report_bytes(TimeReport{}, "", "", 0),
              R"({"accounting_basis":"","category_seconds":0.0,"from":"","from_ts":0,"historical_quality":"",)"
              R"("project_seconds":0.0,"projects":[],"rules_count":0,"to":"","to_ts":0,"total_seconds":0.0,)"
              R"("unclassified_seconds":0.0})");
}

TEST(TimeRouteText, LocalMinuteTextFallsBackToDigits) {
    const auto& utc = *date::locate_zone("UTC");
    EXPECT_EQ(local_minute_text(1741097100, utc), "2025-03-04 14:05");
    EXPECT_EQ(local_minute_text(1741097100, *date::locate_zone("Asia/Kolkata")), "2025-03-04 19:35");
    EXPECT_EQ(local_minute_text(std::numeric_limits<std::int64_t>::max(), utc), "9223372036854775807");
}

}  // namespace
}  // namespace tarnwick::timetrack
