// Snapshot store, meta store and budgets on real database files.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/db/db.h"
#include "daemon/db/meta.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::count;
using testing::exec;
using testing::strings;
using testing::TempDir;

struct Fixture {
    TempDir dir;
    std::shared_ptr<Db> db;
    Fixture() {
        auto r = open_database(dir.path());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
    }
    template <class F>
    auto w(F&& f) {
        return db->write(std::forward<F>(f));
    }
};

Snapshot snap(std::string id, std::int64_t at) {
    Snapshot s;
    s.snapshot_id = std::move(id);
    s.content = "content of " + s.snapshot_id;
    s.app = "mail";
    s.window_title = "Inbox";
    s.url = "https://example.com/a";
    s.domain = "example.com";
    s.captured_at = at;
    s.last_seen_at = at;
    s.duration_s = 2.5;
    s.sighting_count = 99;  // never stored: a new row starts at 1
    s.focused_name = "Reply";
    s.body = "body";
    s.body_v = 3;
    return s;
}

const AttentionGate kNoGate{};

TEST(SnapshotStore, RepeatSightingsExtendTheRowAndKeepWhatTheyMustKeep) {
    Fixture f;
    auto first = snap("a", 100);
    EXPECT_EQ(f.w([&](Connection& c) { return snapshot::upsert(c, first, kNoGate); }), true);
    Snapshot again = first;
    again.window_title = "Other title";
    again.content = "changed?";
    again.captured_at = 500;
    again.last_seen_at = 50;  // earlier than stored: still wins
    again.duration_s = 4;
    again.focused_name.reset();
    again.focused_role = "button";
    again.body.reset();
    again.body_v = 0;
    again.schema_v = 1;
    EXPECT_EQ(f.w([&](Connection& c) { return snapshot::upsert(c, again, kNoGate); }), false);
    auto got = f.db->read([](Connection& c) { return load_snapshots_by_ids(c, {"a"}); });
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    Snapshot want = first;
    want.sighting_count = 2;
    want.last_seen_at = 50;
    want.duration_s = 6.5;
    want.focused_name.reset();
    want.focused_role = "button";
    EXPECT_EQ((*got)[0], want);
}

TEST(SnapshotStore, AttentionQueueTakesGatedSourcesOnce) {
    Fixture f;
    int views = 0;
    AttentionGate gate{
        .is_source = [](std::string_view app, std::optional<std::string_view>, std::string_view) {
            return app == "mail" || app == "calendar";
        },
        .calendar_view = [&](std::string_view app, std::optional<std::string_view>, std::string_view,
                             std::string_view content) -> std::optional<bool> {
            ++views;
            if (app != "calendar") return std::nullopt;
            return content.find("\nOrganizer\n") != std::string_view::npos;
        }};
    auto mail = snap("m", 1);
    auto plain_cal = snap("c1", 1);
    plain_cal.app = "calendar";
    auto open_cal = snap("c2", 1);
    open_cal.app = "calendar";
    open_cal.content = "Team sync\nOrganizer\nAnn";
    auto other = snap("o", 1);
    other.app = "editor";
    for (const auto* s : {&mail, &plain_cal, &open_cal, &other})
        ASSERT_TRUE(f.w([&](Connection& c) { return snapshot::upsert(c, *s, gate); }).has_value());
    f.w([](Connection& c) { exec(c, "UPDATE attention_queue SET processed_at = 9, attempts = 1"); return 0; });
    ASSERT_TRUE(f.w([&](Connection& c) { return snapshot::upsert(c, mail, gate); }).has_value());
    EXPECT_EQ(f.db->read([](Connection& c) {
        return strings(c, "SELECT snapshot_id || ':' || processed_at || ':' || attempts FROM attention_queue ORDER BY 1");
    }), (std::vector<std::string>{"c2:9:1", "m:9:1"}));
    EXPECT_EQ(views, 4);  // the view reader runs only for gated sources
}

TEST(SnapshotStore, LoadByIdsFollowsCaptureOrderAcrossChunks) {
    Fixture f;
    std::vector<std::string> ids;
    f.w([&](Connection& c) {
        auto tx = Transaction::begin(c);
        for (int i = 0; i < 1300; ++i) {
            auto s = snap("id" + std::to_string(i), 5000 - i);
            EXPECT_TRUE(snapshot::upsert(c, s, kNoGate).has_value());
        }
        return tx->commit();
    });
    for (int i = 0; i < 1300; i += 2) ids.push_back("id" + std::to_string(i));
    ids.push_back("missing");
    ids.push_back("id0");
    auto got = f.db->read([&](Connection& c) { return load_snapshots_by_ids(c, ids); });
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), 650u);
    EXPECT_EQ(got->front().snapshot_id, "id1298");
    EXPECT_EQ(got->back().snapshot_id, "id0");
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                               [](const Snapshot& a, const Snapshot& b) { return a.captured_at < b.captured_at; }));
    EXPECT_TRUE(f.db->read([](Connection& c) { return load_snapshots_by_ids(c, {}); })->empty());
}

TEST(SnapshotStore, PagedScanReturnsEveryRowOnceAcrossPageBoundaries) {
    Fixture f;
    f.w([&](Connection& c) {
        auto tx = Transaction::begin(c);
        for (int i = 0; i < 1000; ++i) EXPECT_TRUE(snapshot::upsert(c, snap("same" + std::to_string(i), 777), kNoGate));
        for (int i = 0; i < 30; ++i) EXPECT_TRUE(snapshot::upsert(c, snap("later" + std::to_string(i), 900 + i), kNoGate));
        return tx->commit();
    });
    f.db->take_lane_stats();
    auto all = scan_snapshots_paged(*f.db, 700, 920);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 1020u);
    EXPECT_EQ(f.db->take_lane_stats()[2].calls, 2u);
    std::set<std::string> seen;
    for (const auto& s : *all) EXPECT_TRUE(seen.insert(s.snapshot_id).second);
    for (std::size_t i = 1; i < all->size(); ++i) {
        const auto& a = (*all)[i - 1];
        const auto& b = (*all)[i];
        EXPECT_TRUE(a.captured_at < b.captured_at || (a.captured_at == b.captured_at && a.snapshot_id < b.snapshot_id));
    }
    // Exactly one full page costs a second, empty page.
    auto exact = scan_snapshots_paged(*f.db, 777, 778);
    EXPECT_EQ(exact->size(), 1000u);
    f.w([](Connection& c) { exec(c, "DELETE FROM snapshots WHERE captured_at = 777 AND snapshot_id NOT IN (SELECT snapshot_id FROM "
                "snapshots WHERE captured_at = 777 ORDER BY snapshot_id LIMIT 512)"); return 0; });
    auto page = scan_snapshots_paged(*f.db, 777, 778);
    EXPECT_EQ(page->size(), 512u);
    EXPECT_EQ(f.db->take_lane_stats()[2].calls, 4u);  // 2 pages each
}

TEST(SnapshotStore, RowMappingRejectsWrongTypes) {
    Fixture f;
    f.w([](Connection& c) {
        exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at, duration_s, schema_v) "
                "VALUES ('int-duration', 'c', 'a', 'w', 1, 1, 3, 62), ('big-schema', 'c', 'a', 'w', 2, 2, 1.0, 5000000000)");
        return 0;
    });
    auto ok = f.db->read([](Connection& c) { return load_snapshots_by_ids(c, {"int-duration"}); });
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)[0].duration_s, 3.0);
    EXPECT_FALSE(f.db->read([](Connection& c) { return load_snapshots_by_ids(c, {"big-schema"}); }).has_value());
}

TEST(MetaStore, IntegersRoundTripAndJunkReadsAsMissing) {
    Fixture f;
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"  42 ", 42}, {"42s", std::nullopt}, {"", std::nullopt}, {"4.2", std::nullopt},
        {"-7", -7},    {"+7", 7},             {"+-7", std::nullopt}, {"9223372036854775808", std::nullopt},
        {"\u00a042\u2003", 42},
    };
    for (const auto& [text, want] : cases) {
        f.w([&](Connection& c) {
            auto st = c.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('k', ?1)");
            EXPECT_TRUE(st->bind(1, text));
            EXPECT_TRUE(st->run());
            return 0;
        });
        EXPECT_EQ(*f.db->read([](Connection& c) { return meta_get_i64(c, "k"); }), want) << "[" << text << "]";
    }
    EXPECT_EQ(*f.db->read([](Connection& c) { return meta_get_i64(c, "absent"); }), std::nullopt);
    f.w([](Connection& c) { return meta_set_i64(c, "x", 1); });
    f.w([](Connection& c) { return meta_set_i64(c, "x", -5); });
    EXPECT_EQ(*f.db->read([](Connection& c) { return meta_get_i64(c, "x"); }), -5);
    EXPECT_EQ(f.db->read([](Connection& c) { return count(c, "SELECT COUNT(*) FROM meta WHERE key='x'"); }), 1);
}

TEST(MetaStore, DailyBudgetsRollOverAtUtcMidnight) {
    Fixture f;
    const std::int64_t day = 20458, noon = day * 86400 + 43200;
    auto set = [&](const std::string& v) {
        f.w([&](Connection& c) {
            auto st = c.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('background_budget_promises', ?1)");
            EXPECT_TRUE(st->bind(1, v));
            return st->run();
        });
    };
    auto stored = [&] {
        return f.db->read([](Connection& c) {
            return strings(c, "SELECT value FROM meta WHERE key='background_budget_promises'");
        });
    };
    auto take = [&](std::int64_t now) {
        return *f.w([&](Connection& c) { return take_background_budget(c, "promises", now, kBudgetPromises); });
    };
    set("20458:11");
    EXPECT_TRUE(take(noon));
    EXPECT_EQ(stored(), std::vector<std::string>{"20458:12"});
    EXPECT_FALSE(take(noon + 1));
    EXPECT_EQ(stored(), std::vector<std::string>{"20458:12"});
    EXPECT_TRUE(take((day + 1) * 86400));  // just after midnight UTC
    EXPECT_EQ(stored(), std::vector<std::string>{"20459:1"});
    for (const char* junk : {"5", "x:y", "20459:abc"}) {
        set(junk);
        EXPECT_TRUE(take((day + 1) * 86400 + 5)) << junk;
        EXPECT_EQ(stored(), std::vector<std::string>{"20459:1"}) << junk;
    }
    set("20457:24");
    EXPECT_TRUE(take(noon));
    EXPECT_EQ(stored(), std::vector<std::string>{"20458:1"});
    EXPECT_FALSE(f.w([](Connection& c) { return c.in_transaction(); }));
}

TEST(MetaStore, GenerationTimesPreferTheStoredTime) {
    Fixture f;
    auto digest = f.dir / "digest.md";
    std::ofstream(digest) << "d";
    std::filesystem::last_write_time(digest, std::chrono::file_clock::from_sys(
                                                 std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000))));
    auto identity = f.dir / "identity.txt";  // missing
    auto read = [&] {
        return *f.db->read([&](Connection& c) {
            return memory_generation_times(c, {{MemoryArtefact::identity, identity}, {MemoryArtefact::digest, digest}});
        });
    };
    auto t = read();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_FALSE(t[0].generated);
    EXPECT_TRUE(t[1].generated);
    EXPECT_EQ(t[1].at, 1'700'000'000);
    f.w([](Connection& c) { return meta_set_i64(c, "digest_generated_at", 1'800'000'000); });
    EXPECT_EQ(read()[1].at, 1'800'000'000);
}

}  // namespace
}  // namespace tarnwick::db
