// The statistics routes through the route table on a real database.
#include "daemon/stats/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/db/timetrack.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::stats {
namespace {

using nlohmann::json;

std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class StatsRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir_.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        ctx_.db = *db;
        ctx_.blocking = &pool_;
        auto cfg = std::make_shared<config::Config>();
        cfg->identity_path = dir_.path() / "identity.txt";
        ctx_.settings = cfg;
        ASSERT_TRUE(register_routes(table_).has_value());
    }
    json get(std::string_view path, server::QueryMap q = {}) {
        auto r = tarnwick::testing::route_get(table_, path, q, ctx_);
        EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message);
        return r ? *r : json();
    }
    void exec(const std::string& sql) {
        auto r = ctx_.db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r) << r.error().to_string() << " in " << sql;
    }
    void snapshot(const std::string& id, const std::string& app, const char* domain, std::int64_t at, std::int64_t seen,
                  double dur) {
        exec("INSERT INTO snapshots(snapshot_id, content, app, window_title, domain, captured_at, last_seen_at, duration_s) "
             "VALUES ('" + id + "', 'text', '" + app + "', 'title', " +
             (domain ? "'" + std::string(domain) + "'" : std::string("NULL")) + ", " + std::to_string(at) + ", " +
             std::to_string(seen) + ", " + std::to_string(dur) + ")");
    }
    void page(const std::string& slug, const std::string& title, std::int64_t mentions, std::int64_t last_seen) {
        exec("INSERT INTO wiki_pages(slug, page_type, title, summary, mention_count, first_seen, last_seen, updated_at) "
             "VALUES ('" + slug + "', 'person', '" + title + "', 'about " + title + "', " + std::to_string(mentions) +
             ", 0, " + std::to_string(last_seen) + ", 0)");
    }
    db::testing::TempDir dir_;
    BlockingPool pool_{2};
    server::RouteTable table_;
    server::RouteContext ctx_;
};

TEST_F(StatsRoutes, EmptyDatabaseGivesZerosAndEmptyLists) {
    const json overview = get("/stats/overview");
    EXPECT_EQ(overview, json({{"counts", {{"apps", 0}, {"day_chronicles", 0}, {"domains", 0}, {"index_entries", 0},
                                          {"snapshots", 0}, {"working_memory", 0}}},
                              {"identity_ready", false}}));
    EXPECT_EQ(get("/stats/entities"), json::array());
    const json usage = get("/stats/usage");
    EXPECT_EQ(usage["active_days"], json::array());
    EXPECT_EQ(usage["day_counts"], json::array());
    EXPECT_TRUE(usage["peak_hour"].is_null());
    EXPECT_EQ(usage["chats"], 0);
    const json places = get("/stats/places");
    EXPECT_EQ(places["apps"], json::array());
    EXPECT_EQ(places["accounting_basis"], "recorded_foreground_intervals");
    EXPECT_EQ(places["until_ts"].get<std::int64_t>() - places["since_ts"].get<std::int64_t>(), 2592000);
    const json focus = get("/stats/focus");
    EXPECT_EQ(focus["range"], "today");
    EXPECT_EQ(focus["active_hours"].size(), 24u);
    EXPECT_EQ(focus["snapshot_count"], 0);
    EXPECT_TRUE(focus["first_snapshot_ts"].is_null());
}

TEST_F(StatsRoutes, OverviewCountsDistinctValuesAndReadsTheIdentityFile) {
    const std::int64_t now = now_s();
    snapshot("a", "Chrome", "acme.com", now - 100, now - 50, 50);
    snapshot("b", "Chrome", "", now - 100, now - 50, 50);
    snapshot("c", "", NULL, now - 100, now - 50, 50);
    snapshot("d", "Slack", "acme.com", now - 100, now - 50, 50);
    exec("INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES "
         "('d1', 'day', '2025-01-01', 's', 0), ('h1', 'hour', '2025-01-01T10', 's', 0)");
    const json counts = get("/stats/overview")["counts"];
    EXPECT_EQ(counts["snapshots"], 4);
    EXPECT_EQ(counts["apps"], 2);
    EXPECT_EQ(counts["domains"], 1);
    EXPECT_EQ(counts["day_chronicles"], 1);

    const auto identity = dir_.path() / "identity.txt";
    struct Case {
        std::string text;
        bool ready;
    };
    for (const Case& c : std::vector<Case>{{"Name: Ada Lovelace\n", true},
                                           {"   \n\t", false},
                                           {"Name: Ada\n(no identity yet)\n", false},
                                           {std::string("Name: \xff\xfe"), false}}) {
        std::ofstream(identity, std::ios::trunc) << c.text;
        EXPECT_EQ(get("/stats/overview")["identity_ready"], c.ready) << c.text;
    }
}

TEST_F(StatsRoutes, EntitiesAreRecentPagesMostMentionedFirst) {
    const std::int64_t now = now_s();
    page("ada", "Ada", 5, now - 86400);
    page("bob", "Bob", 9, now - 2 * 86400);
    page("cy", "Cy", 5, now - 3600);  // same count as Ada, seen more recently: first
    page("old", "Old", 50, now - 40 * 86400);
    const json all = get("/stats/entities");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["entity"], "Bob");
    EXPECT_EQ(all[1]["entity"], "Cy");
    EXPECT_EQ(all[2]["entity"], "Ada");
    EXPECT_EQ(all[2]["type"], "person");
    EXPECT_EQ(all[2]["summary"], "about Ada");
    EXPECT_EQ(all[2]["last_seen_ts"], now - 86400);
    EXPECT_TRUE(all[2]["last_seen"].is_string());
    EXPECT_EQ(get("/stats/entities", {{"limit", "1"}}).size(), 1u);
    EXPECT_EQ(get("/stats/entities", {{"days", "-1"}}), json::array());
    EXPECT_EQ(get("/stats/entities", {{"days", "60"}}).size(), 4u);
    EXPECT_EQ(get("/stats/entities", {{"days", "abc"}}).size(), 3u);
    EXPECT_EQ(get("/stats/entities", {{"limit", "0"}}), json::array());
}

TEST_F(StatsRoutes, PlacesSumTheLedgerWithinTheWindow) {
    const std::int64_t hour = now_s() / 3600 * 3600 - 5 * 3600;
    ASSERT_TRUE(ctx_.db->write([&](db::Connection& c) {
        return timetrack::flush_ledger(c, {{hour, "Chrome", "docs.acme.com", "Plan", 1200},
                                           {hour, "chrome", "docs.acme.com", "Other", 600},
                                           {hour + 3600, "Terminal", "localhost", "t", 300},
                                           {hour + 3600, "Chromium", "localhost:5173", "Dev", 120},
                                           {hour + 3600, "Chromium", "127.0.0.1:41234", "Survey", 114},
                                           {hour + 3600, "Slack", "slack:", "t", 60},
                                           {hour + 3600, "tarnwick", "", "t", 900}});
    }));
    // `since` 15 minutes into the first hour keeps three quarters of it.
    const json p = get("/stats/places", {{"since", std::to_string(hour + 900)}, {"days", "1"}});
    EXPECT_EQ(p["since_ts"], hour + 900);
    ASSERT_EQ(p["apps"].size(), 4u);
    EXPECT_EQ(p["apps"][0], json({{"count", 1}, {"last_seen_ts", hour}, {"minutes", 23}, {"name", "Chrome"},
                                  {"seconds", 1350.0}}));
    EXPECT_EQ(p["apps"][1]["name"], "Terminal");
    // A bare "localhost" or a program's key is no site; a page served on this
    // machine, named by its host and port, is one.
    ASSERT_EQ(p["domains"].size(), 3u) << p["domains"].dump();
    EXPECT_EQ(p["domains"][0]["name"], "docs.acme.com");
    EXPECT_EQ(p["domains"][1]["name"], "localhost:5173");
    EXPECT_EQ(p["domains"][2]["name"], "127.0.0.1:41234");
    EXPECT_EQ(p["total_seconds"], 1944.0);
    EXPECT_EQ(p["total_minutes"], 32);

    EXPECT_EQ(get("/stats/places", {{"limit", "0"}})["apps"].size(), 1u);
    EXPECT_EQ(get("/stats/places", {{"limit", "10000"}})["apps"].size(), 4u);
    EXPECT_EQ(get("/stats/places", {{"since", "abc"}, {"days", "7"}})["until_ts"].get<std::int64_t>() -
                  get("/stats/places", {{"since", "abc"}, {"days", "7"}})["since_ts"].get<std::int64_t>(),
              7 * 86400);
}

TEST_F(StatsRoutes, FocusReadsSnapshotsAndLedgerOfTheRange) {
    const std::int64_t now = now_s();
    snapshot("a", "Editor", "docs.acme.com", now - 3 * 86400, now - 3 * 86400 + 600, 600);
    ASSERT_TRUE(ctx_.db->write([&](db::Connection& c) {
        return timetrack::flush_ledger(c, {{(now - 3 * 86400) / 3600 * 3600, "Editor", "docs.acme.com", "t", 600}});
    }));
    const json week = get("/stats/focus", {{"range", "7d"}, {"limit", "3"}});
    EXPECT_EQ(week["range"], "7d");
    EXPECT_EQ(week["end_ts"].get<std::int64_t>() - week["start_ts"].get<std::int64_t>(), 604800);
    EXPECT_EQ(week["active_hours"], json::array());
    EXPECT_EQ(week["snapshot_count"], 1);
    EXPECT_EQ(week["top_apps"], json::array({{{"count", 1}, {"minutes", 10}, {"name", "Editor"}}}));
    EXPECT_EQ(get("/stats/focus", {{"range", "Yesterday"}})["range"], "Yesterday");
}

}  // namespace
}  // namespace tarnwick::stats
