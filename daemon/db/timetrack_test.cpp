#include "daemon/db/timetrack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <date/date.h>
#include <date/tz.h>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::timetrack {
namespace {

using db::Connection;
using db::testing::exec;
using db::testing::TempDir;

std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
    using namespace std::chrono;
    auto tp = date::sys_days{date::year{y} / m / d} + hours{hh} + minutes{mm};
    return duration_cast<seconds>(tp.time_since_epoch()).count();
}

std::int64_t days(int y, unsigned m, unsigned d) {
    return date::sys_days{date::year{y} / m / d}.time_since_epoch().count();
}

const date::time_zone& zone(const char* name) { return *date::locate_zone(name); }

class TimeDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = db::open_database(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        db_ = *db;
    }
    void flush(const std::vector<LedgerRow>& rows) {
        auto r = db_->write([&](Connection& c) { return flush_ledger(c, rows); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    TimeRule rule(std::string_view project, std::optional<std::string_view> app, std::optional<std::string_view> domain,
                  std::optional<std::string_view> title, std::string_view source = "user") {
        auto r = db_->write([&](Connection& c) { return insert_time_rule(c, project, app, domain, title, source, 100); });
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : TimeRule{};
    }
    TimeReport report(std::int64_t from, std::int64_t to, const char* tz) {
        auto r = db_->read([&](Connection& c) { return categorise_intervals(c, from, to, zone(tz)); });
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : TimeReport{};
    }
    TempDir dir;
    std::shared_ptr<db::Db> db_;
};

TEST_F(TimeDb, LedgerRangeIsHalfOpenOnHourStartsAndSumsRepeatedKeys) {
    const std::int64_t h = utc(2025, 3, 9, 23);
    flush({{h, "Code", "", "  main.rs  ", 600}, {h, "Code", "", "main.rs", 30}, {h + 3600, "Code", "", "main.rs", 60},
           {h - 3600, "Code", "", "main.rs", 5}, {h, "Code", "", "zero", 0},
           {h, "Code", "", "nan", std::numeric_limits<double>::quiet_NaN()}});
    auto rows = db_->read([&](Connection& c) { return load_ledger_range(c, h, h + 3600); });
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], (LedgerRow{h, "Code", "", "main.rs", 630}));
    auto none = db_->read([&](Connection& c) { return load_ledger_range(c, h, h); });
    EXPECT_TRUE(none->empty());
    // 161 two-byte letters keep 160 letters.
    std::string long_title, cut_title;
    for (int i = 0; i < 161; ++i) long_title += "\u00e9";
    for (int i = 0; i < 160; ++i) cut_title += "\u00e9";
    EXPECT_EQ(ledger_title(long_title), cut_title);
    EXPECT_EQ(ledger_title(" \t "), "");
    std::string spaced(159, 'a');
    spaced += " tail of the title";
    EXPECT_EQ(ledger_title(spaced), std::string(159, 'a') + " ");
}

TEST_F(TimeDb, RuleInsertValidatesAndNormalises) {
    struct Case {
        std::string project;
        std::optional<std::string> app, domain, title;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"  Unclassified ", "code", {}, {}, "'Unclassified' is a reserved bucket name"},
        {"UNCLASSIFIED", "code", {}, {}, "'Unclassified' is a reserved bucket name"},
        {"   ", "code", {}, {}, "project name must not be empty"},
        {"Acme", "  ", "", {}, "a rule needs at least one matcher (app, domain, or title_contains)"},
        {"Unclassified work", "code", {}, {}, ""},
        {"Acme", {}, {}, "spec", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.project);
        auto r = db_->write([&](Connection& c) {
            auto o = [](const std::optional<std::string>& v) {
                return v ? std::optional<std::string_view>(*v) : std::nullopt;
            };
            return insert_time_rule(c, k.project, o(k.app), o(k.domain), o(k.title), "user", 1);
        });
        if (k.error.empty()) EXPECT_TRUE(r.has_value());
        else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), k.error);
        }
    }
    auto r = rule(" Acme ", " Code ", " Docs.Example.COM ", " My Repo ");
    EXPECT_EQ(r.project, "Acme");
    EXPECT_EQ(r.app, "code");
    EXPECT_EQ(r.domain, "docs.example.com");
    EXPECT_EQ(r.title_contains, "My Repo");
    auto stored = db_->read([](Connection& c) { return list_time_rules(c); });
    ASSERT_TRUE(stored.has_value());
    auto same = std::find_if(stored->begin(), stored->end(), [&](const TimeRule& x) { return x.rule_id == r.rule_id; });
    ASSERT_NE(same, stored->end());
    EXPECT_EQ(*same, r);
}

TEST_F(TimeDb, ListingOrdersByProjectIgnoringCaseThenId) {
    rule("gamma", "a", {}, {});
    rule("Beta", "a", {}, {});
    rule("alpha", "b", {}, {});
    rule("alpha", "a", {}, {});
    auto l = db_->read([](Connection& c) { return list_time_rules(c); });
    ASSERT_EQ(l->size(), 4u);
    EXPECT_EQ((*l)[0].project, "alpha");
    EXPECT_EQ((*l)[0].app, "b");
    EXPECT_EQ((*l)[1].app, "a");
    EXPECT_EQ((*l)[2].project, "Beta");
    EXPECT_EQ((*l)[3].project, "gamma");
}

TEST(TimeRules, MatchingScoresAndTieBreaks) {
    auto r = [](std::int64_t id, std::string project, std::optional<std::string> app, std::optional<std::string> domain,
                std::optional<std::string> title, std::string source = "user") {
        return TimeRule{id, std::move(project), std::move(app), std::move(domain), std::move(title), std::move(source), 0};
    };
    struct Case {
        std::vector<TimeRule> rules;
        std::string app, domain, title;
        std::optional<std::string> want;  // project
    };
    const std::vector<Case> cases = {
        // App plus title (5) beats app alone (1), whatever the order.
        {{r(1, "app-only", "code", {}, {}), r(2, "repo", "code", {}, "repo", "llm")}, "Code", "", "My-Repo - Code", "repo"},
        // Domains cover sub-domains, not longer names.
        {{r(1, "acme", {}, "acme.com", {})}, "Chrome", "docs.acme.com", "", "acme"},
        {{r(1, "acme", {}, "acme.com", {})}, "Chrome", "notacme.com", "", {}},
        {{r(1, "acme", {}, "acme.com", {})}, "Chrome", "", "", {}},
        // Equal scores: "user" beats a newer "llm"; between two "llm" the larger id.
        {{r(1, "mine", "code", {}, {}, "user"), r(9, "suggested", "code", {}, {}, "llm")}, "code", "", "", "mine"},
        {{r(3, "older", "code", {}, {}, "llm"), r(7, "newer", "code", {}, {}, "llm")}, "code", "", "", "newer"},
        // "User" is not the user's source.
        {{r(1, "capital", "code", {}, {}, "User"), r(2, "llm", "code", {}, {}, "llm")}, "code", "", "", "llm"},
        // A rule with no matcher never matches; an empty title matcher matches all.
        {{r(1, "none", {}, {}, {})}, "code", "", "", {}},
        {{r(1, "empty-title", {}, {}, "")}, "code", "", "x", "empty-title"},
        // Every present matcher must hold.
        {{r(1, "both", "code", "acme.com", {})}, "code", "other.com", "", {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& k = cases[i];
        const TimeRule* m = match_time_rule(k.rules, k.app, k.domain, k.title);
        if (!k.want) EXPECT_EQ(m, nullptr);
        else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->project, *k.want);
        }
        // The outcome does not depend on the order of the rules.
        auto rev = k.rules;
        std::reverse(rev.begin(), rev.end());
        const TimeRule* m2 = match_time_rule(rev, k.app, k.domain, k.title);
        EXPECT_EQ(m2 ? m2->project : "", m ? m->project : "");
    }
}

TEST(TimeCategories, FifteenCategoriesInOrderAndTheirMatches) {
    const auto& cats = builtin_categories();
    ASSERT_EQ(cats.size(), 15u);
    const std::vector<std::pair<const char*, std::size_t>> sizes = {
        {"Social media", 12}, {"Video & media", 17}, {"Gaming", 2}, {"News & reading", 22},
        {"Shopping & errands", 17}, {"Email", 7}, {"Messaging", 4}, {"Meetings & calls", 5}, {"AI assistants", 10},
        {"Calendar & planning", 4}, {"Docs & notes", 2}, {"Search & browsing", 8}, {"Finance & admin", 15},
        {"System & files", 0}, {"Productivity", 0}};
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(cats[i].name, sizes[i].first);
        EXPECT_EQ(cats[i].domains.size(), sizes[i].second) << sizes[i].first;
        EXPECT_EQ(cats[i].leisure, i < 5) << sizes[i].first;
    }
    struct Case {
        const char* app;
        const char* domain;
        const char* want;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {"Google Chrome", "m.youtube.com", "Video & media"},
        {"Slack", "", "Messaging"},
        {"Notes", "docs.google.com", nullptr},
        {"Spotify", "google.com", "Video & media"},
        {"Code", "example.org", nullptr},
        {"Outlook", "mail.google.com", "Email"},
        {"  MAIL ", "", "Email"},
        {"Chrome", "myreddit.com", nullptr},
        {"Chrome", "old.reddit.com", "Social media"},
        {"Chrome", "calendar.google.com", "Calendar & planning"},
        {"Chrome", "www.google.com", "Search & browsing"},
        {"zoom.us", "", "Meetings & calls"},
        // programs of this desktop the rows do not name, by their kind
        {"evolution", "", "Email"},
        {"geary", "", "Email"},
        {"org.gnome.Evolution", "", "Email"},
        {"signal-desktop", "", "Messaging"},
        {"element-desktop", "", "Messaging"},
        {"teams-for-linux", "", "Meetings & calls"},
        {"gnome-calendar", "", "Calendar & planning"},
        {"endeavour", "", "Calendar & planning"},
        {"evince", "", "Docs & notes"},
        {"joplin", "", "Docs & notes"},
        {"nautilus", "", "System & files"},
        {"gnome-control-center", "", "System & files"},
        {"rhythmbox", "", "Video & media"},
        {"gedit", "", "Productivity"},
        {"org.gnome.TextEditor", "", "Productivity"},
        {"konsole", "", nullptr},
        {"chromium", "", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.app) + " / " + k.domain);
        const auto* c = builtin_category(k.app, k.domain);
        if (!k.want) EXPECT_EQ(c, nullptr);
        else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->name, k.want);
        }
    }
    EXPECT_TRUE(is_leisure_domain(" WWW.Netflix.com "));
    EXPECT_FALSE(is_leisure_domain("mail.google.com"));
}

TEST(TimeCategories, LabelFilters) {
    for (const char* l : {"Claude Code", "GPT-5 notes", "Docs & notes", "!!!"}) EXPECT_TRUE(is_tool_or_category_name(l)) << l;
    EXPECT_FALSE(is_tool_or_category_name("Acme website"));
    EXPECT_EQ(compact_lower_alnum("Claude Desktop"), "claudedesktop");

    using O = std::optional<std::string_view>;
    EXPECT_FALSE(is_acceptable_project_label(std::string(41, 'a'), O{}, O{}, O{}));
    EXPECT_TRUE(is_acceptable_project_label(std::string(40, 'a'), O{}, O{}, O{}));
    EXPECT_FALSE(is_acceptable_project_label("GitHub", O{}, O{"github.com"}, O{}));
    EXPECT_FALSE(is_acceptable_project_label("Acme", O{}, O{"localhost:3000"}, O{}));
    EXPECT_FALSE(is_acceptable_project_label("Acme", O{}, O{"intranet"}, O{}));
    EXPECT_TRUE(is_acceptable_project_label("Acme", O{}, O{"acme-corp.com"}, O{}));
    EXPECT_FALSE(is_acceptable_project_label("Acme", O{"Code"}, O{}, O{}));
    for (const char* container : {"konsole", "nautilus", "geary", "signal-desktop", "soffice", "chromium"})
        EXPECT_FALSE(is_acceptable_project_label("Acme", O{container}, O{}, O{})) << container;
    EXPECT_TRUE(is_acceptable_project_label("Acme", O{"blender"}, O{}, O{}));
    EXPECT_TRUE(is_acceptable_project_label("Acme", O{"Code"}, O{}, O{"acme"}));
    EXPECT_FALSE(is_acceptable_project_label("Acme", O{}, O{"www.netflix.com"}, O{}));

    EXPECT_TRUE(is_ignored_app("Tarnwick"));
    EXPECT_FALSE(is_ignored_app(" tarnwick"));
    EXPECT_FALSE(is_ignored_app("loginwindow"));

    for (const char* b : {"brave browser", "firefox developer edition", "microsoft edge beta", "my browser", "msedge",
                          "opera", "chromium", "firefox-esr", "org.mozilla.firefox", "epiphany"})
        EXPECT_TRUE(is_browser_name(b)) << b;
    for (const char* b : {"edges", "opera mini"}) EXPECT_FALSE(is_browser_name(b)) << b;

    struct Blank {
        const char *app, *domain, *title;
        bool want;
    };
    const std::vector<Blank> blanks = {
        {"Google Chrome", "", "New Tab - Google Chrome", true},
        {"Google Chrome", "", "Google Chrome", true},
        {"epiphany", "", "Start Page", true},
        {"Firefox", "example.com", "New Tab", false},
        {"Google Chrome", "newtab", "Nueva pestaña - Google Chrome", true},
        {"Google Chrome", "", "Quarterly plan - Google Docs - Google Chrome", false},
        {"Slack", "", "New Tab", false},
    };
    for (const auto& b : blanks) EXPECT_EQ(is_blank_browser_tab(b.app, b.domain, b.title), b.want) << b.title;
}

TEST(TimePeriods, NamedPeriodsInStockholm) {
    const auto& z = zone("Europe/Stockholm");
    // Wednesday 2025-03-12, 10:00 local (09:00 UTC).
    const std::int64_t now = utc(2025, 3, 12, 9);
    auto span = [&](std::optional<std::string_view> range, std::optional<std::string_view> from = {},
                    std::optional<std::string_view> to = {}) {
        auto r = resolve_report_range(range, from, to, now, z);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r ? *r : ReportSpan{};
    };
    // Local midnight in winter is 23:00 UTC the day before.
    EXPECT_EQ(span({}), (ReportSpan{utc(2025, 3, 11, 23), utc(2025, 3, 12, 23)}));
    EXPECT_EQ(span("  today "), span({}));
    EXPECT_EQ(span("yesterday"), (ReportSpan{utc(2025, 3, 10, 23), utc(2025, 3, 11, 23)}));
    EXPECT_EQ(span("this_week"), (ReportSpan{utc(2025, 3, 9, 23), utc(2025, 3, 12, 23)}));
    EXPECT_EQ(span("last_week"), (ReportSpan{utc(2025, 3, 2, 23), utc(2025, 3, 9, 23)}));
    EXPECT_EQ(span("this_month"), (ReportSpan{utc(2025, 2, 28, 23), utc(2025, 3, 12, 23)}));
    EXPECT_EQ(span("last_7_days"), (ReportSpan{utc(2025, 3, 5, 23), utc(2025, 3, 12, 23)}));
    EXPECT_EQ(span("last_30_days"), (ReportSpan{utc(2025, 2, 10, 23), utc(2025, 3, 12, 23)}));
    // Dates win over the range; `from` alone runs to today.
    EXPECT_EQ(span("yesterday", "2025-03-01", "2025-03-01"), (ReportSpan{utc(2025, 2, 28, 23), utc(2025, 3, 1, 23)}));
    EXPECT_EQ(span({}, "2025-03-01"), (ReportSpan{utc(2025, 2, 28, 23), utc(2025, 3, 12, 23)}));

    struct Bad {
        std::optional<std::string_view> range, from, to;
        const char* error;
    };
    const std::vector<Bad> bad = {
        {"Today", {}, {}, "unknown period 'Today'"},
        {{}, "01/03/2025", {}, "invalid date '01/03/2025', expected YYYY-MM-DD"},
        {{}, "2025-02-30", {}, "invalid date '2025-02-30', expected YYYY-MM-DD"},
        {{}, "2025-04-01", {}, "'to' date is before 'from' date"},
        {{}, "2025-03-05", "2025-03-04", "'to' date is before 'from' date"},
    };
    for (const auto& b : bad) {
        auto r = resolve_report_range(b.range, b.from, b.to, now, z);
        ASSERT_FALSE(r.has_value()) << b.error;
        EXPECT_EQ(r.error().message(), b.error);
    }
}

TEST(TimePeriods, MondaysFirstsAndDaylightSavingDays) {
    const auto& z = zone("Europe/Stockholm");
    // Monday 2025-03-10: this_week is today; the 1st: this_month is today.
    auto mon = resolve_report_range("this_week", {}, {}, utc(2025, 3, 10, 12), z);
    EXPECT_EQ(*mon, *resolve_report_range("today", {}, {}, utc(2025, 3, 10, 12), z));
    auto first = resolve_report_range("this_month", {}, {}, utc(2025, 4, 1, 12), z);
    EXPECT_EQ(*first, *resolve_report_range("today", {}, {}, utc(2025, 4, 1, 12), z));
    // Spring forward (30 March 2025) has 23 hours, fall back (26 October) 25.
    auto spring = resolve_report_range({}, "2025-03-30", "2025-03-30", utc(2025, 4, 1), z);
    EXPECT_EQ(spring->end - spring->start, 23 * 3600);
    auto fall = resolve_report_range({}, "2025-10-26", "2025-10-26", utc(2025, 11, 1), z);
    EXPECT_EQ(fall->end - fall->start, 25 * 3600);
    // Chile skipped midnight on 2022-09-11 (00:00 became 01:00).
    auto skipped = resolve_report_range({}, "2022-09-11", {}, utc(2022, 9, 12, 12), zone("America/Santiago"));
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().message(), "could not resolve local midnight for 2022-09-11");
    EXPECT_TRUE(local_midnight(days(2022, 9, 12), zone("America/Santiago")).has_value());
}

TEST(TimeUsage, RankingRoundsAndOrders) {
    std::map<std::string, UsageGroup> groups;
    groups["slack"] = {"Slack", 90, {3600, 7200}};
    groups["arc"] = {"Arc", 90, {}};
    groups["code"] = {"Code", 89, {0}};
    auto r = rank_usage(groups, 10);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (UsageRank{"Arc", 90, 2, 0, 0}));
    EXPECT_EQ(r[1], (UsageRank{"Slack", 90, 2, 2, 7200}));
    EXPECT_EQ(r[2].minutes, 1);
    EXPECT_TRUE(rank_usage(groups, 0).empty());
    EXPECT_EQ(rounded_minutes(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(rounded_minutes(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST_F(TimeDb, ReportFilesRowsUnderRulesCategoriesAndUnclassified) {
    const auto& z = zone("Europe/Stockholm");
    const std::int64_t day = utc(2025, 3, 11, 23);  // local midnight of the 12th
    rule("Acme", {}, "acme.com", {});
    // A rule that would match an ignored app and a blank tab counts nothing.
    rule("Browsing", "google chrome", {}, {});
    flush({{day, "Chrome", "app.acme.com", "Board", 1200},
           {day + 3600, "Chrome", "acme.com", "Board", 600},
           {day, "Slack", "", "general", 300},
           {day, "Terminal", "", "zsh", 100},
           {day, "tarnwick", "", "chat", 999},
           {day, "Google Chrome", "", "New Tab - Google Chrome", 50}});
    for (int i = 0; i < 8; ++i) flush({{day + 7200, "Chrome", "acme.com", "page " + std::to_string(i), 10.0 + i}});
    const auto rep = report(day, day + 86400, "Europe/Stockholm");
    EXPECT_EQ(rep.total_seconds, 1200 + 600 + 300 + 100 + 8 * 10 + 28);
    EXPECT_EQ(rep.project_seconds, 1800 + 108);
    EXPECT_EQ(rep.category_seconds, 300);
    EXPECT_EQ(rep.unclassified_seconds, 100);
    ASSERT_EQ(rep.projects.size(), 3u);
    EXPECT_EQ(rep.projects[0].project, "Acme");
    EXPECT_EQ(rep.projects[0].kind, "project");
    EXPECT_EQ(rep.projects[1].project, "Messaging");
    EXPECT_EQ(rep.projects[1].kind, "category");
    EXPECT_EQ(rep.projects[2].project, "Unclassified");
    // Six segments listed, the rest only counted as omitted.
    const auto& acme = rep.projects[0];
    ASSERT_EQ(acme.top_segments.size(), 6u);
    EXPECT_EQ(acme.top_segments[0].title, "Board");
    EXPECT_EQ(acme.top_segments[0].domain, "app.acme.com");
    EXPECT_EQ(acme.omitted_segments_seconds, 10 + 11 + 12 + 13);
    EXPECT_EQ(acme.top_segments_seconds + acme.omitted_segments_seconds, acme.seconds);
    EXPECT_EQ(acme.by_day.size(), 1u);
    EXPECT_EQ(acme.by_day.at("2025-03-12"), acme.seconds);
    (void)z;

    // The rule applies to the past as well: a new one re-files Slack.
    rule("Team", "slack", {}, {});
    const auto again = report(day, day + 86400, "Europe/Stockholm");
    EXPECT_EQ(again.project_seconds, 1908 + 300);
    EXPECT_EQ(again.category_seconds, 0);
    auto totals = db_->read([&](Connection& c) {
        auto rules = list_time_rules(c);
        return project_seconds(c, *rules, day, day + 86400);
    });
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->size(), 2u);
    EXPECT_EQ(totals->at("Team"), 300);
}

TEST_F(TimeDb, ReportSplitsHoursAcrossLocalMidnightAndChoosesTheQualityNote) {
    // India is UTC+5:30: the UTC hour from 18:00 straddles local midnight.
    const std::int64_t h = utc(2025, 3, 12, 18);
    flush({{h, "Code", "", "x", 1800}});
    auto rep = report(h, h + 3600, "Asia/Kolkata");
    ASSERT_EQ(rep.projects.size(), 1u);
    EXPECT_EQ(rep.projects[0].by_day.at("2025-03-12"), 900);
    EXPECT_EQ(rep.projects[0].by_day.at("2025-03-13"), 900);
    // Across the spring-forward hour in Stockholm an hour stays on its day.
    const std::int64_t dst = utc(2025, 3, 30, 1);  // 03:00 local after the jump
    flush({{dst, "Code", "", "x", 60}});
    auto spring = report(dst, dst + 3600, "Europe/Stockholm");
    EXPECT_EQ(spring.projects[0].by_day.size(), 1u);
    EXPECT_EQ(spring.projects[0].by_day.at("2025-03-30"), 60);

    const std::int64_t since = utc(2025, 3, 12, 0);
    db_->write([&](Connection& c) {
        exec(c, "INSERT OR REPLACE INTO meta(key, value) VALUES('time_interval_since', '" + std::to_string(since) + "')");
        return 0;
    });
    EXPECT_EQ(report(since, since + 10, "UTC").historical_quality.substr(0, 7), "exact: ");
    EXPECT_EQ(report(since - 1, since + 10, "UTC").historical_quality,
              "rows before 2025-03-12 were backfilled from snapshot history and are a lower-bound estimate; rows after "
              "are exact interval accounting");
    for (const char* v : {"1e9", "-", ""}) {
        db_->write([&](Connection& c) {
            exec(c, std::string("UPDATE meta SET value = '") + v + "' WHERE key = 'time_interval_since'");
            return 0;
        });
        EXPECT_EQ(report(since, since + 10, "UTC").historical_quality.substr(0, 16), "current tracking") << v;
    }
    db_->write([&](Connection& c) {
        exec(c, "DELETE FROM meta WHERE key = 'time_interval_since'");
        return 0;
    });
    EXPECT_EQ(report(since, since + 10, "UTC").historical_quality.substr(0, 16), "current tracking");
}

}  // namespace
}  // namespace tarnwick::timetrack
