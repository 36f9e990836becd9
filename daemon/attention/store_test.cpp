// The attention store and queue on a real database: only evidence found
// verbatim on screen is kept, starts only when the screen prints date and
// clock, sightings of one thing meet one row, and the queue and its daily
// budget move snapshots through.
#include "daemon/attention/store.h"

#include <gtest/gtest.h>

#include "daemon/attention/queue.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::attention {
namespace {

using db::testing::TempDir;

struct AttentionStoreRig {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    identity::UserIdentity me{{"ann lee"}, {"ann@example.com"}};
    AttentionStoreRig() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
    }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) { db::testing::exec(c, sql); });
    }
    std::vector<std::string> rows(const std::string& sql) {
        return db->write([&](db::Connection& c) { return db::testing::strings(c, sql); });
    }
    SourceSnapshot snap(const std::string& id, const std::string& content, std::int64_t at,
                        std::optional<std::string> url = "https://mail.example.com/inbox") {
        db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT OR REPLACE INTO snapshots(snapshot_id,content,app,window_title,url,captured_at,last_seen_at) "
                "VALUES(?1,?2,'Mail','Inbox',?3,?4,?4)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(id, content, url, at));
            ASSERT_TRUE(st->run());
        });
        return {id, content, "Mail", url, at};
    }
    Result<void> store(const SourceSnapshot& s, std::vector<CheckedObservation> obs, std::int64_t now,
                       StoreOptions o = {}) {
        return db->write([&](db::Connection& c) { return store_observations(c, s, obs, now, me, o); });
    }
};

CheckedObservation obs(std::string kind, std::string title, std::string evidence, std::string status = "active") {
    CheckedObservation o;
    o.kind = std::move(kind);
    o.title = std::move(title);
    o.summary = o.title;
    o.evidence = std::move(evidence);
    o.status = std::move(status);
    return o;
}

const std::int64_t kNow = 1'736'000'000;

TEST(StoreObservations, KeepsOnlyVerbatimWellFormedObservations) {
    AttentionStoreRig s;
    const std::string screen = "From Bo: Please review the Q3 budget by Friday\nSubject: Offsite plan\n";
    auto snap = s.snap("s1", screen, kNow);
    s.exec("INSERT INTO attention_queue(snapshot_id) VALUES('s1')");
    std::vector<CheckedObservation> list = {
        obs("email", "Offsite plan", "Subject: Offsite plan\n"),
        obs("email", "Invented", "Subject: Something the screen never said"),
        obs("email", "Case", "SUBJECT: OFFSITE PLAN\n"),
        obs("request", "Wrong kind", "Subject: Offsite plan\n"),
        obs("email", "Wrong status", "Subject: Offsite plan\n", "confirmed"),
        obs("email", std::string(301, 't'), "Subject: Offsite plan\n"),
        obs("email", "Short", " plan\n"),  // verbatim, but 4 bytes after trimming
    };
    ASSERT_TRUE(s.store(snap, list, kNow + 5));
    EXPECT_EQ(s.rows("SELECT title FROM attention_items"), (std::vector<std::string>{"Offsite plan"}));
    EXPECT_EQ(s.rows("SELECT processed_at||'' FROM attention_queue"), (std::vector<std::string>{std::to_string(kNow + 5)}));

    // The system's own nudge pages are never read, but are marked processed.
    auto own = s.snap("s2", screen, kNow, "tarnwick://nudge/42");
    s.exec("INSERT INTO attention_queue(snapshot_id) VALUES('s2')");
    ASSERT_TRUE(s.store(own, {obs("email", "Offsite plan 2", "Subject: Offsite plan\n")}, kNow + 6));
    EXPECT_EQ(s.rows("SELECT count(*)||'' FROM attention_items"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(s.rows("SELECT (processed_at IS NOT NULL)||'' FROM attention_queue WHERE snapshot_id='s2'"),
              (std::vector<std::string>{"1"}));
}

TEST(ReadTimes, StartNeedsAPrintedDateAndClock) {
    const std::string screen = "Design review Tue 14 Jan 10:00 CET\nAt 10:00 in room 4\nsee you tomorrow 9:00\n";
    struct Case {
        const char* name;
        std::string kind;
        std::optional<std::string> time_text, date_text, zone_text, starts_at, ends_at;
        bool start;
        std::string zone_source;
    };
    const Case cases[] = {
        {"date and clock printed", "event", "Design review Tue 14 Jan 10:00 CET\n", std::nullopt, "CET",
         "2025-01-14T10:00:00+01:00", "2025-01-14T11:00:00+01:00", true, "source"},
        {"clock without date", "event", "At 10:00 in room 4\n", std::nullopt, std::nullopt,
         "2025-01-14T10:00:00+01:00", std::nullopt, false, ""},
        {"date from its own piece", "event", "At 10:00 in room 4\n", "Tue 14 Jan", std::nullopt,
         "2025-01-14T10:00:00+01:00", std::nullopt, true, "machine"},
        {"time not on screen", "event", "Design review Wed 15 Jan 10:00\n", std::nullopt, std::nullopt,
         "2025-01-15T10:00:00+01:00", std::nullopt, false, ""},
        {"no seconds: does not parse", "event", "Design review Tue 14 Jan 10:00 CET\n", std::nullopt, std::nullopt,
         "2025-01-14T10:00+01:00", std::nullopt, false, ""},
        {"tomorrow counts for events", "event", "see you tomorrow 9:00\n", std::nullopt, std::nullopt,
         "2025-01-15T09:00:00Z", std::nullopt, true, "machine"},
        {"but not for commitments", "commitment", "see you tomorrow 9:00\n", std::nullopt, std::nullopt,
         "2025-01-15T09:00:00Z", std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        auto o = obs(c.kind, "Design review", "Design review Tue 14 Jan 10:00 CET\n");
        o.time_text = c.time_text;
        o.date_text = c.date_text;
        o.zone_text = c.zone_text;
        o.starts_at = c.starts_at;
        o.ends_at = c.ends_at;
        auto t = read_times(o, screen);
        EXPECT_EQ(t.start.has_value(), c.start) << c.name;
        EXPECT_EQ(t.zone_source, c.zone_source) << c.name;
        if (std::string(c.name) == "date and clock printed") {
            EXPECT_EQ(t.start, 1736845200);
            EXPECT_EQ(t.end, 1736848800);
            EXPECT_EQ(t.wall_clock, "2025-01-14 10:00");
            EXPECT_EQ(t.zone_offset_s, 3600);
        }
        if (std::string(c.name) == "but not for commitments") {
            EXPECT_EQ(t.wall_clock, "2025-01-15 09:00");  // kept although the start is not
        }
    }
}

TEST(StoreObservations, EventSightingsMeetOneRowAndZoneConflictsAreMarked) {
    AttentionStoreRig s;
    const std::string a = "Invitation: Design review Tue 14 Jan 10:00\n";
    auto o = obs("event", "Design review", a);
    o.time_text = a;
    o.starts_at = "2025-01-14T10:00:00+01:00";
    ASSERT_TRUE(s.store(s.snap("s1", a, kNow), {o}, kNow));
    // Same wall clock, another instant, no zone printed: the stored instant
    // wins and the row is marked as a conflict.
    auto o2 = o;
    o2.title = "Re: Design review";
    o2.starts_at = "2025-01-14T10:00:00+02:00";
    ASSERT_TRUE(s.store(s.snap("s2", a, kNow + 10), {o2}, kNow + 10));
    EXPECT_EQ(s.rows("SELECT title||'|'||starts_at||'|'||zone_source FROM attention_items"),
              (std::vector<std::string>{"Re: Design review|1736845200|conflict"}));
    // An older sighting changes nothing.
    auto o3 = o;
    o3.summary = "old";
    ASSERT_TRUE(s.store(s.snap("s3", a, kNow - 100), {o3}, kNow + 20));
    EXPECT_EQ(s.rows("SELECT summary FROM attention_items"), (std::vector<std::string>{"Design review"}));
}

TEST(StoreObservations, CancellationCancelsTheMatchingOccurrences) {
    AttentionStoreRig s;
    const std::int64_t x = 1736845200;  // 2025-01-14 10:00 at +01:00
    s.snap("s0", "x", kNow - 50);
    for (const char* row : {"('a','Weekly design sync','Bo Berg')", "('b','Design sync','Bo Berg')",
                            "('c','Lunch','Cy Ek')"})
        s.exec(std::string("INSERT INTO attention_items(item_id,title,participants,kind,summary,evidence,starts_at,"
                           "status,source_snapshot_id,observed_at,updated_at) SELECT column1,column2,column3,'event',"
                           "'','e'," + std::to_string(x) + ",'active','s0',1,1 FROM (VALUES ") + row + ")");
    const std::string b = "Cancelled: Weekly design sync Tue 14 Jan 10:00 with Bo Berg\n";
    auto c = obs("event", "Cancelled: Weekly design sync", b, "cancelled");
    c.time_text = b;
    c.participants = "Bo Berg";
    c.starts_at = "2025-01-14T10:00:00+01:00";
    ASSERT_TRUE(s.store(s.snap("s2", b, kNow + 5), {c}, kNow + 5));
    EXPECT_EQ(s.rows("SELECT item_id||'|'||status FROM attention_items ORDER BY item_id"),
              (std::vector<std::string>{"a|cancelled", "b|cancelled", "c|active"}));
}

TEST(StoreObservations, CommitmentsMergeKeepTheRicherPeopleAndHandOverPromises) {
    AttentionStoreRig s;
    std::vector<std::string> handed;
    StoreOptions opts;
    opts.promises.loop_for_item = [](db::Connection&, std::string_view) -> Result<std::optional<std::string>> {
        return std::optional<std::string>{};
    };
    opts.promises.evidence_speaker = [](std::string_view, std::string_view ev, const identity::UserIdentity&) {
        return ev.find("Bo:") != std::string_view::npos ? Speaker::other : Speaker::unknown;
    };
    opts.promises.upsert_commitment_promise = [&](db::Connection&, std::string_view id, bool settled, int owner,
                                                  std::int64_t) -> Result<void> {
        handed.push_back(std::string(id).substr(0, 6) + "|" + (settled ? "settled" : "open") + "|" +
                         std::to_string(owner));
        return {};
    };
    const std::string e1 = "Ann: I will send the signed contract to Bo tomorrow\n";
    auto c1 = obs("commitment", "Send the signed contract", e1);
    c1.participants = "Bo Berg";
    c1.commitment_role = "user_promise";
    ASSERT_TRUE(s.store(s.snap("s1", e1, kNow), {c1}, kNow, opts));
    // Seen again in another window, in other words, with more people.
    const std::string e2 = "Re: contract - Ann will send the signed contract\n";
    auto c2 = obs("commitment", "Send the signed contract to Bo", e2);
    c2.participants = "Bo Berg, Cy Ek";
    c2.commitment_role = "user_promise";
    ASSERT_TRUE(s.store(s.snap("s2", e2, kNow + 60, "https://other.example.com/x"), {c2}, kNow + 60, opts));
    EXPECT_EQ(s.rows("SELECT title||'|'||participants FROM attention_items"),
              (std::vector<std::string>{"Send the signed contract to Bo|Bo Berg, Cy Ek"}));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], handed[1]);  // the same item both times
    EXPECT_TRUE(handed[0].ends_with("|open|0"));

    // A request assigned to the user becomes a task flag; someone else's
    // active promise without a linked loop is not handed over.
    const std::string e3 = "Bo: could you review the draft by Monday?\n";
    auto r = obs("commitment", "Review the draft", e3);
    r.commitment_role = "request";
    r.assigned_to_user = true;
    auto other = obs("commitment", "Bo sends the invoice", e3);
    other.commitment_role = "other_person";
    ASSERT_TRUE(s.store(s.snap("s3", e3, kNow + 120), {r, other}, kNow + 120, opts));
    EXPECT_EQ(s.rows("SELECT kind||'|'||period_key FROM salient_flags"), (std::vector<std::string>{"TODO|task:s3"}));
    EXPECT_EQ(handed.size(), 3u);
}

TEST(StoreObservations, TheOwnerWeighsTheModelsRoleAgainstWhoWroteTheQuote) {
    struct Case {
        const char* title;
        const char* role;
        bool assigned;
        Speaker speaker;
        const char* status;
        bool linked;
        const char* want;  // "settled|owner" when handed over, "" when not
    } cases[] = {
        {"Send the budget", "user_promise", false, Speaker::other, "active", false, ""},
        {"Book the venue", "user_promise", false, Speaker::other, "active", true, "settled|1"},
        {"Call the plumber", "user_promise", false, Speaker::user, "active", false, "open|0"},
        {"Review the draft", "request", true, Speaker::other, "active", false, "open|0"},
        {"Water the plants", "request", false, Speaker::user, "active", false, "settled|0"},
        {"Renew the lease", "request", false, Speaker::other, "done", false, "open|2"},
        {"Paint the fence", "other_person", false, Speaker::user, "done", false, ""},
        {"Fix the printer", "other_person", false, Speaker::user, "active", true, "open|1"},
        {"Order the cake", "", false, Speaker::unknown, "active", false, ""},
    };
    AttentionStoreRig s;
    int n = 0;
    for (const auto& c : cases) {
        std::string handed = "";
        StoreOptions opts;
        opts.promises.loop_for_item = [&c](db::Connection&, std::string_view) -> Result<std::optional<std::string>> {
            return c.linked ? std::optional<std::string>("loop") : std::nullopt;
        };
        opts.promises.evidence_speaker = [&c](std::string_view, std::string_view, const identity::UserIdentity&) {
            return c.speaker;
        };
        opts.promises.upsert_commitment_promise = [&](db::Connection&, std::string_view, bool settled, int owner,
                                                      std::int64_t) -> Result<void> {
            handed = std::string(settled ? "settled" : "open") + "|" + std::to_string(owner);
            return {};
        };
        const std::string line = std::string("We agreed: ") + c.title + " this week\n";
        auto o = obs("commitment", c.title, line, c.status);
        o.commitment_role = c.role;
        o.assigned_to_user = c.assigned;
        const std::int64_t at = kNow + 60 * ++n;
        ASSERT_TRUE(s.store(s.snap("o" + std::to_string(n), line, at), {o}, at, opts));
        EXPECT_EQ(handed, c.want) << c.title;
    }
}

TEST(AttentionQueue, SelectionClaimsAndTheDailyBudget) {
    AttentionStoreRig s;
    const std::int64_t now = std::time(nullptr);
    for (int i = 0; i < 6; ++i) s.snap("q" + std::to_string(i), "x", now - 100 + i);
    s.snap("old", "x", now - kQueueWindowS);
    s.exec("INSERT INTO attention_queue(snapshot_id) SELECT snapshot_id FROM snapshots");
    s.exec("UPDATE attention_queue SET attempts=3 WHERE snapshot_id='q5'");
    auto pending = s.db->write([&](db::Connection& c) { return pending_snapshots(c); });
    ASSERT_TRUE(pending);
    std::vector<std::string> ids;
    for (const auto& p : *pending) ids.push_back(p.snapshot_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"q4", "q3", "q2", "q1"}));

    auto claim = [&](const std::string& id, std::int64_t t) {
        return *s.db->write([&](db::Connection& c) { return claim_attempt(c, id, t); });
    };
    EXPECT_FALSE(claim("q5", now));  // exhausted, but the unit is spent
    for (int i = 1; i < 95; ++i) claim("nothing", now);
    EXPECT_TRUE(claim("q4", now));   // the 96th
    EXPECT_FALSE(claim("q3", now));  // the 97th
    EXPECT_EQ(s.rows("SELECT attempts||'' FROM attention_queue WHERE snapshot_id IN ('q3','q4') ORDER BY snapshot_id"),
              (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(claim("q3", now + 86400));  // a new UTC day

    // The bootstrap enqueues sources only, and keeps processed rows processed.
    s.exec("DELETE FROM attention_queue");
    s.exec("INSERT INTO attention_queue(snapshot_id,processed_at) VALUES('q0',1)");
    ASSERT_TRUE(s.db->write([&](db::Connection& c) {
        return bootstrap_recent_captures(c, [](std::string_view, std::optional<std::string_view> url,
                                               std::string_view) { return url.has_value(); });
    }));
    EXPECT_EQ(s.rows("SELECT count(*)||'|'||sum(processed_at IS NOT NULL) FROM attention_queue"),
              (std::vector<std::string>{"6|1"}));
}

}  // namespace
}  // namespace tarnwick::attention
