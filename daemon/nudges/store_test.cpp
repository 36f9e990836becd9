// The nudge store on a real database: claim once, guarded settles, the
// budgets of enqueue, key-based updates and the metadata patch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/db/activity.h"
#include "daemon/db/pool.h"
#include "daemon/nudges/nudges_fixture.h"
#include "daemon/nudges/store.h"

namespace tarnwick::nudges {
namespace {

using testing::TestDb;
using testing::new_row;

constexpr std::int64_t T = 1'800'000'000;

TEST(NudgeStore, ConcurrentClaimersClaimEachDueRowExactlyOnce) {
    TestDb t;
    const int rows = 40;
    for (int i = 0; i < rows; ++i) t.put("n" + std::to_string(i), "morning_brief", "pending", T);
    std::atomic<int> wins{0};
    std::vector<std::atomic<int>> per_row(rows);
    std::vector<std::thread> claimers;
    for (int k = 0; k < 8; ++k)
        claimers.emplace_back([&] {
            for (int i = 0; i < rows; ++i) {
                auto won = t.db->write([&](db::Connection& c) { return claim_due(c, "n" + std::to_string(i), T); });
                ASSERT_TRUE(won.has_value());
                if (*won) {
                    ++wins;
                    ++per_row[i];
                }
            }
        });
    for (auto& th : claimers) th.join();
    EXPECT_EQ(wins.load(), rows);
    for (int i = 0; i < rows; ++i) EXPECT_EQ(per_row[i].load(), 1) << i;
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges WHERE status = 'processing'"), rows);
}

TEST(NudgeStore, ClaimNeedsAPendingDueRow) {
    TestDb t;
    t.put("due", "contextual_nudge", "pending", T);
    for (const char* s : {"ready", "seen", "dismissed", "skipped"}) t.put(s, "contextual_nudge", s, T);
    auto claim = [&](const std::string& id, std::int64_t now) {
        return *t.db->write([&](db::Connection& c) { return claim_due(c, id, now); });
    };
    EXPECT_FALSE(claim("due", T - 1));  // one second early
    EXPECT_EQ(t.row("due").status, "pending");
    EXPECT_TRUE(claim("due", T));  // due exactly now
    EXPECT_FALSE(claim("due", T));
    for (const char* s : {"ready", "seen", "dismissed", "skipped", "no-such-id"}) EXPECT_FALSE(claim(s, T)) << s;
    EXPECT_EQ(t.row("ready").status, "ready");
}

TEST(NudgeStore, SettlesOnlyFromPendingOrProcessing) {
    TestDb t;
    t.put("a", "morning_brief", "processing", T, R"({"keep":1})");
    t.exec("UPDATE nudges SET deep_link = 'old' WHERE nudge_id = 'a'");
    auto ready = [&](const std::string& id, const std::string& title) {
        return *t.db->write([&](db::Connection& c) { return mark_ready(c, id, title, "body", std::nullopt, T + 5); });
    };
    EXPECT_TRUE(ready("a", "first"));
    EXPECT_FALSE(ready("a", "second"));
    auto a = t.row("a");
    EXPECT_EQ(a.status, "ready");
    EXPECT_EQ(a.title, "first");
    EXPECT_EQ(a.sent_at, T + 5);
    EXPECT_FALSE(a.deep_link);  // no link stores NULL over the old one

    t.put("b", "morning_brief", "pending", T, R"({"keep":1})");
    EXPECT_TRUE(*t.db->write([&](db::Connection& c) { return mark_skipped(c, "b", "no_substance", T + 7); }));
    EXPECT_EQ(t.row("b").meta_json, R"({"keep":1,"skip_reason":"no_substance"})");
    EXPECT_EQ(t.row("b").sent_at, T + 7);

    // The user's dismissal wins over a late settle.
    t.put("c", "morning_brief", "processing", T);
    ASSERT_TRUE(t.db->write([&](db::Connection& c) { return dismiss_nudge(c, "c", T + 1); }));
    EXPECT_FALSE(ready("c", "late"));
    EXPECT_FALSE(*t.db->write([&](db::Connection& c) { return mark_skipped(c, "c", "x", T); }));
    EXPECT_EQ(t.row("c").status, "dismissed");
    EXPECT_EQ(t.row("c").dismissed_at, T + 1);

    // Broken metadata fails the skip and leaves the row alone.
    t.put("d", "morning_brief", "pending", T, "not json");
    EXPECT_FALSE(t.db->write([&](db::Connection& c) { return mark_skipped(c, "d", "x", T); }).has_value());
    EXPECT_EQ(t.row("d").status, "pending");
}

TEST(NudgeStore, DueListHoldsPendingRowsUpToNowEarliestFirst) {
    TestDb t;
    t.put("late", "morning_brief", "pending", T + 10);
    t.put("now", "morning_brief", "pending", T);
    t.put("early", "morning_brief", "pending", T - 50);
    t.put("old-ready", "morning_brief", "ready", T - 5000);
    t.put("old-claimed", "morning_brief", "processing", T - 5000);
    auto due = *t.db->write([&](db::Connection& c) { return list_due(c, T); });
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].nudge_id, "early");
    EXPECT_EQ(due[1].nudge_id, "now");
    // A row with a NULL in a required column fails the whole list.
    t.exec("UPDATE nudges SET created_at = 'x' WHERE nudge_id = 'early'");
    EXPECT_FALSE(t.db->write([&](db::Connection& c) { return list_due(c, T); }).has_value());
}

TEST(NudgeStore, CrashLeftClaimsGoBackToPending) {
    TestDb t;
    t.put("claimed", "scheduled_rule", "processing", T);
    t.put("ready", "scheduled_rule", "ready", T);
    EXPECT_EQ(*t.db->write([](db::Connection& c) { return release_stale_claims(c); }), 1);
    EXPECT_EQ(t.row("claimed").status, "pending");
    EXPECT_EQ(t.row("ready").status, "ready");
}

TEST(NudgeStore, EnqueueKeepsOneRowPerKeyAndRefusesBadMeta) {
    TestDb t;
    auto store = [&](const NewNudge& n) { return t.db->write([&](db::Connection& c) { return enqueue(c, n); }); };
    EXPECT_TRUE(*store(new_row("morning_brief", T, "morning_brief:2027-01-15")));
    EXPECT_FALSE(*store(new_row("morning_brief", T, "morning_brief:2027-01-15")));
    EXPECT_TRUE(*store(new_row("scheduled_rule", T)));  // rows without a key never conflict
    EXPECT_TRUE(*store(new_row("scheduled_rule", T)));
    auto bad = store(new_row("scheduled_rule", T, std::nullopt, "[1]"));
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM nudges"), 3);
}

TEST(NudgeStore, ProactiveBudgetAllowsOneCountedNudgePerDay) {
    TestDb t;
    auto store = [&](const NewNudge& n) { return *t.db->write([&](db::Connection& c) { return enqueue(c, n); }); };
    EXPECT_TRUE(store(new_row("contextual_nudge", T, "c:1")));
    // Within 24 hours every daily-once kind is refused; test rows and other
    // kinds pass.
    for (const char* k : {"contextual_nudge", "feature_tour", "feature_discovery", "surface_discovery"})
        EXPECT_FALSE(store(new_row(k, T + 3600, std::string("x:") + k))) << k;
    EXPECT_TRUE(store(new_row("feature_tour", T + 3600, "test:1", R"({"test":true})")));
    EXPECT_TRUE(store(new_row("scheduled_rule", T + 3600, "rule:1")));
    EXPECT_TRUE(store(new_row("morning_brief", T + 3600, "mb:1")));
    // A skipped proactive nudge does not count.
    t.exec("UPDATE nudges SET status = 'skipped' WHERE dedupe_key = 'c:1'");
    EXPECT_TRUE(store(new_row("surface_discovery", T + 3600, "s:1")));
    // A day later the budget is open again.
    EXPECT_TRUE(store(new_row("feature_discovery", T + 3600 + 86401, "f:1")));
}

TEST(NudgeStore, FollowupBudgetIsThreeADayNinetyMinutesApart) {
    TestDb t;
    auto store = [&](std::int64_t at, const char* key) {
        return *t.db->write([&](db::Connection& c) { return enqueue(c, new_row("promise_followup", at, key)); });
    };
    EXPECT_TRUE(store(T, "p1"));
    EXPECT_FALSE(store(T + 5399, "p2"));  // too close
    EXPECT_TRUE(store(T + 5400, "p3"));
    EXPECT_TRUE(store(T + 10800, "p4"));
    EXPECT_FALSE(store(T + 20000, "p5"));  // fourth within a day
    // A follow-up dismissed before it was sent gives its slot back.
    t.exec("UPDATE nudges SET status = 'dismissed' WHERE dedupe_key = 'p1'");
    EXPECT_TRUE(store(T + 20000, "p6"));
}

TEST(NudgeStore, MeetingBriefBudgetIsEightADay) {
    TestDb t;
    auto store = [&](std::int64_t at, const std::string& key, const char* meta = "{}") {
        return *t.db->write(
            [&](db::Connection& c) { return enqueue(c, new_row("meeting_prep", at, key, meta)); });
    };
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(store(T + i * 60, "m" + std::to_string(i))) << i;
    EXPECT_FALSE(store(T + 600, "m8"));
    // Briefs are not follow-ups: no spacing, and they leave the follow-up
    // and proactive budgets alone.
    EXPECT_TRUE(*t.db->write(
        [&](db::Connection& c) { return enqueue(c, new_row("promise_followup", T + 600, "p1")); }));
    EXPECT_TRUE(store(T + 600, "test", R"({"test":true})"));
    // Skipped briefs and briefs dismissed before they were shown give their
    // slot back; a brief dismissed after it was shown keeps it.
    t.exec("UPDATE nudges SET status = 'skipped' WHERE dedupe_key = 'm0'");
    EXPECT_TRUE(store(T + 700, "m9"));
    t.exec("UPDATE nudges SET status = 'dismissed', sent_at = 5 WHERE dedupe_key = 'm1'");
    EXPECT_FALSE(store(T + 800, "m10"));
    t.exec("UPDATE nudges SET status = 'dismissed', sent_at = NULL WHERE dedupe_key = 'm1'");
    EXPECT_TRUE(store(T + 800, "m10"));
    // The window is the 24 hours before the new brief.
    EXPECT_FALSE(store(T + 86400, "m11"));
    EXPECT_TRUE(store(T + 60 * 2 + 86401, "m12"));
}

TEST(NudgeStore, KeyUpdatesTouchOnlyPendingRows) {
    TestDb t;
    t.put("a", "morning_brief", "pending", T, "{}", std::nullopt, "morning_brief:d");
    t.put("b", "evening_wrap", "ready", T, "{}", T, "evening_wrap:d");
    auto resched = [&](const char* key, std::int64_t at) {
        return *t.db->write([&](db::Connection& c) { return reschedule_pending_by_key(c, key, at); });
    };
    EXPECT_FALSE(resched("morning_brief:d", T));  // same time: no write
    EXPECT_TRUE(resched("morning_brief:d", T + 60));
    EXPECT_EQ(t.row("a").scheduled_for, T + 60);
    EXPECT_FALSE(resched("evening_wrap:d", T + 60));
    EXPECT_FALSE(resched("nope", T));
    EXPECT_FALSE(*t.db->write([](db::Connection& c) { return dismiss_pending_by_key(c, "evening_wrap:d"); }));
    EXPECT_TRUE(*t.db->write([](db::Connection& c) { return dismiss_pending_by_key(c, "morning_brief:d"); }));
    auto a = t.row("a");
    EXPECT_EQ(a.status, "dismissed");
    EXPECT_FALSE(a.dismissed_at);
}

TEST(NudgeStore, PatchMetaMergesLikeAJsonMergePatch) {
    TestDb t;
    t.put("a", "morning_brief", "ready", T, R"({"a":{"c":2},"d":3,"e":[1]})");
    auto patch = [&](const nlohmann::json& p) {
        return t.db->write([&](db::Connection& c) { return patch_meta(c, "a", p); });
    };
    ASSERT_TRUE(patch(nlohmann::json::parse(R"({"a":{"b":1},"e":[2,3]})")));
    EXPECT_EQ(t.row("a").meta_json, R"({"a":{"c":2,"b":1},"d":3,"e":[2,3]})");
    ASSERT_TRUE(patch(nlohmann::json::parse(R"({"d":null})")));
    EXPECT_EQ(t.row("a").meta_json, R"({"a":{"c":2,"b":1},"e":[2,3]})");
    ASSERT_TRUE(patch(nlohmann::json::parse(R"({"x":1})")));  // unknown id elsewhere is fine too
    t.put("bad", "morning_brief", "ready", T, "not json");
    EXPECT_FALSE(t.db->write([&](db::Connection& c) { return patch_meta(c, "bad", nlohmann::json{{"x", 1}}); })
                     .has_value());
    EXPECT_EQ(t.row("bad").meta_json, "not json");
}

TEST(NudgeStore, CountsLeaveTestRowsAndOtherKindsOut) {
    TestDb t;
    const std::int64_t now = T;
    t.exec("INSERT INTO nudges (nudge_id, kind, scheduled_for, title, body, status, created_at, seen_at, meta_json) "
           "VALUES ('edge', 'morning_brief', 0, '', '', 'seen', 0, " + std::to_string(now - 86400) + ", '{}'), "
           "('early', 'morning_brief', 0, '', '', 'seen', 0, " + std::to_string(now - 86401) + ", '{}'), "
           "('rule', 'scheduled_rule', 0, '', '', 'seen', 0, " + std::to_string(now) + ", '{}'), "
           "('t1', 'feature_tour', 0, '', '', 'seen', 0, " + std::to_string(now) + ", '{\"test\":1}'), "
           "('t2', 'feature_tour', 0, '', '', 'seen', 0, " + std::to_string(now) + ", '{\"test\":true}'), "
           "('t0', 'feature_tour', 0, '', '', 'seen', 0, " + std::to_string(now) + ", '{\"test\":0}'), "
           "('rd', 'feature_tour', 0, '', '', 'ready', 0, " + std::to_string(now) + ", '{}')");
    EXPECT_EQ(*t.db->write([&](db::Connection& c) { return count_seen_last_24h(c, now); }), 2);
    EXPECT_FALSE(*t.db->write([](db::Connection& c) { return last_created_at_of_kind(c, "contextual_nudge"); }));
    t.put("ctx-test", "contextual_nudge", "skipped", T, R"({"test":true})", std::nullopt, std::nullopt, T + 9);
    EXPECT_FALSE(*t.db->write([](db::Connection& c) { return last_created_at_of_kind(c, "contextual_nudge"); }));
    t.put("ctx", "contextual_nudge", "skipped", T, "{}", std::nullopt, std::nullopt, T + 5);
    EXPECT_EQ(*t.db->write([](db::Connection& c) { return last_created_at_of_kind(c, "contextual_nudge"); }), T + 5);
}

TEST(NudgeStore, ActivityReadsLeaveTheOwnProgramOutAndKeepTheNewest) {
    TestDb t;
    t.exec("INSERT INTO snapshots (snapshot_id, captured_at, last_seen_at, app, window_title, content) VALUES ('s', 1, 1, 'a', 'w', 'c')");
    const char* rows[][4] = {{"Slack", "100", "200", "hello"},  {"TARNWICK", "150", "300", "own"},
                             {"Mail", "50", "250", "mail"},     {"Code", "120", "210", " "},
                             {"Old", "10", "20", "gone"}};
    for (auto& r : rows)
        t.exec(std::string("INSERT INTO activity_events (snapshot_id, app, window_title, started_at, last_seen_at, "
                           "content_excerpt, domain) VALUES ('s', '") + r[0] + "', 'w', " + r[1] + ", " + r[2] + ", '" +
               r[3] + "', NULL)");
    auto ev = *t.db->write([](db::Connection& c) { return recent_activity_events(c, 200, 2, false); });
    ASSERT_EQ(ev.size(), 2u);  // the two seen last, oldest start first
    EXPECT_EQ(ev[0].app, "Mail");
    EXPECT_EQ(ev[1].app, "Code");
    auto own = *t.db->write([](db::Connection& c) { return recent_activity_events(c, 200, 10, true); });
    EXPECT_EQ(own.size(), 4u);
    EXPECT_TRUE((*t.db->write([](db::Connection& c) { return recent_activity_events(c, 0, 0, false); })).empty());
    auto ex = *t.db->write([](db::Connection& c) { return db::surface_excerpts(c, "code", "", 0); });
    EXPECT_TRUE(ex.empty());  // spaces only
    ex = *t.db->write([](db::Connection& c) { return db::surface_excerpts(c, "slack", "", 0); });
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0], "hello");
}

TEST(NudgeStore, StrictIntegersAndIds) {
    EXPECT_EQ(parse_i64_strict("+42"), 42);
    EXPECT_EQ(parse_i64_strict("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", " 1", "1.0", "1e3", "9223372036854775808", "abc"})
        EXPECT_FALSE(parse_i64_strict(bad)) << bad;
    auto id = new_nudge_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, new_nudge_id());
}

}  // namespace
}  // namespace tarnwick::nudges
