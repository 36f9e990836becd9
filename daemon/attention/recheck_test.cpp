// The re-checks before a work nudge is shown, on a real database: every
// recorded source must still stand, and a work check-in must not have
// lapsed or lost what it was about.
#include "daemon/attention/recheck.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/actions.h"
#include "daemon/loops/settings.h"
#include "daemon/loops/store.h"

namespace tarnwick::attention {
namespace {

using nlohmann::json;

constexpr std::int64_t RECHECK_NOW = 1800000000;

struct RecheckFixture {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    RecheckSources s;
    RecheckFixture() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value());
        db = *r;
        // The open-loop store, as the daemon wires it.
        s.todo_revision_stamp = [](db::Connection& c, std::int64_t id) { return loops::todo_revision_stamp(c, id); };
        s.deferred_until = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::int64_t>> {
            return TW_TRY(loops::load_work_settings(c, id)).deferred_until;
        };
        s.loop_checkin_current = [](db::Connection& c, std::optional<std::string_view> id, std::optional<std::int64_t> rev,
                                    std::optional<std::int64_t> seen, std::optional<std::int64_t> due) -> Result<bool> {
            if (!id) return false;
            return loops::loop_unchanged(c, *id, rev, seen, due);
        };
        exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
             "VALUES('s','x','Calendar','Cal',1,1)");
        exec("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
             "source_snapshot_id,observed_at,updated_at) VALUES('ev','event','Sync','Bo','Sync','ev',1000,2000,'active',"
             "'s',500,500)");
        exec("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
             "source_snapshot_id,observed_at,updated_at) VALUES('slot','event','Slot','  ','Slot',"
             "'APPOINTMENT SCHEDULE: open','1000',2000,'active','s',500,500)");
        exec("INSERT INTO open_loops(loop_id,summary,status,first_seen_at,last_seen_at,dedupe_key,state_revision) "
             "VALUES('loop','Send deck','open',10,10,'loop',3)");
        exec("INSERT INTO open_loops(loop_id,summary,status,first_seen_at,last_seen_at,dedupe_key,state_revision,"
             "canonical_id) VALUES('merged','Send deck','open',10,10,'merged',3,'loop')");
        exec("INSERT INTO todos(todo_id,text,done,source,created_at,completed_at) VALUES(42,'Ship it',1,'user',100,200)");
    }
    void exec(const std::string& sql) {
        db->write([&](db::Connection& c) { db::testing::exec(c, sql); });
    }
    Result<bool> versions(const json& meta) {
        return db->read([&](db::Connection& c) { return item_versions_current(c, s, meta, RECHECK_NOW); });
    }
    Result<bool> relevant(const std::string& kind, const json& meta) {
        exec("DELETE FROM nudges");
        db->write([&](db::Connection& c) {
            auto st = c.prepare("INSERT INTO nudges(nudge_id,kind,scheduled_for,title,body,created_at,meta_json) "
                                "VALUES('n',?1,0,'t','b',0,?2)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(kind, meta.dump()));
            ASSERT_TRUE(st->run());
        });
        return db->read([&](db::Connection& c) { return nudge_still_relevant(c, s, "n", RECHECK_NOW); });
    }
};

TEST(Recheck, RecordedSourcesMustStillStand) {
    RecheckFixture f;
    struct Case {
        const char* name;
        json meta;
        bool current;
    } cases[] = {
        {"nothing recorded", json::object(), true},
        {"not an object", json::array(), true},
        {"selection lapsed now", {{"attention_selection", {{{"expires_at", RECHECK_NOW}}}}}, false},
        {"selection still valid", {{"attention_selection", {{{"expires_at", RECHECK_NOW + 1}}}}}, true},
        {"loop unchanged", {{"work_versions", {{{"id", "loop"}, {"revision", 3}, {"status", "open"}}}}}, true},
        {"loop revised", {{"work_versions", {{{"id", "loop"}, {"revision", 2}, {"status", "open"}}}}}, false},
        {"loop merged", {{"work_versions", {{{"id", "merged"}, {"revision", 3}, {"status", "open"}}}}}, false},
        {"id not text", {{"work_versions", {{{"id", 7}, {"revision", 3}}}}}, false},
        {"deferral ended", {{"work_versions", {{{"id", "loop"}, {"revision", 3}, {"status", "open"},
                                               {"deferred_until", RECHECK_NOW - 1}, {"deferred", true}}}}}, false},
        {"deferral ended, recorded so", {{"work_versions", {{{"id", "loop"}, {"revision", 3}, {"status", "open"},
                                                            {"deferred_until", RECHECK_NOW - 1}, {"deferred", false}}}}}, true},
        {"deferred without record", {{"work_versions", {{{"id", "loop"}, {"revision", 3}, {"status", "open"},
                                                        {"deferred_until", RECHECK_NOW + 60}}}}}, false},
        {"todo ticked off since", {{"work_versions", {{{"id", "todo:42"}, {"revision", 200}, {"status", "open"}}}}}, false},
        {"todo done and unchanged", {{"work_versions", {{{"id", "todo:42"}, {"revision", 200}, {"status", "done"}}}}}, true},
        {"todo not a number", {{"work_versions", {{{"id", "todo:x"}, {"revision", 200}, {"status", "done"}}}}}, false},
        {"todo empty", {{"work_versions", {{{"id", "todo:"}, {"revision", 200}, {"status", "done"}}}}}, false},
        {"event observed again, by content", {{"event_versions", {{{"semantic_version", 1}, {"id", "ev"},
                                                                   {"starts_at", 1000}, {"status", "active"},
                                                                   {"title", "Sync"}, {"participants", "Bo"},
                                                                   {"ends_at", 2000}}}}}, true},
        {"event observed again", {{"event_versions", {{{"id", "ev"}, {"starts_at", 1000}, {"status", "active"},
                                                       {"observed_at", 400}}}}}, false},
        {"event as observed", {{"event_versions", {{{"id", "ev"}, {"starts_at", 1000}, {"status", "active"},
                                                    {"observed_at", 500}}}}}, true},
        {"evidence that cannot be re-checked", {{"evidence_checks", {json::object()}}}, false},
    };
    for (const auto& c : cases) {
        auto r = f.versions(c.meta);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, c.current) << c.name;
    }
}

TEST(Recheck, WorkCheckinsMustStillConcernSomethingCurrent) {
    RecheckFixture f;
    const std::int64_t later = RECHECK_NOW + 600;
    struct Case {
        const char* name;
        std::string kind;
        json meta;
        bool relevant;
    } cases[] = {
        {"other kinds always", "morning_brief", json::object(), true},
        {"expired now", "work_checkin", {{"expires_at", RECHECK_NOW}, {"reason", "time_pattern"}}, false},
        {"no expiry", "work_checkin", {{"reason", "time_pattern"}}, false},
        {"fractional expiry", "work_checkin", {{"expires_at", 1.9e9}, {"reason", "time_pattern"}}, false},
        {"time pattern", "work_checkin", {{"expires_at", later}, {"reason", "time_pattern"}}, true},
        {"meeting as recorded", "work_checkin", {{"expires_at", later}, {"reason", "after_meeting"}, {"item_id", "ev"},
                                                 {"ends_at", 2000}}, true},
        {"meeting moved", "work_checkin", {{"expires_at", later}, {"reason", "after_meeting"}, {"item_id", "ev"},
                                           {"ends_at", 2060}}, false},
        {"open booking slot", "work_checkin", {{"expires_at", later}, {"reason", "after_meeting"}, {"item_id", "slot"},
                                               {"ends_at", 2000}}, false},
        {"loop unchanged", "work_checkin", {{"expires_at", later}, {"reason", "task"}, {"loop_id", "loop"},
                                            {"revision", 3}, {"observed_at", 10}}, true},
        {"loop changed", "work_checkin", {{"expires_at", later}, {"reason", "task"}, {"loop_id", "loop"},
                                          {"revision", 4}, {"observed_at", 10}}, false},
        {"executive work", "work_checkin", {{"expires_at", later}, {"reason", "executive_work"}}, true},
        {"unknown reason", "work_checkin", {{"expires_at", later}, {"reason", ""}}, false},
        {"manual task", "work_checkin", {{"expires_at", later}, {"reason", "manual_task"}, {"task", {{"id", "loop"}}}},
         true},
    };
    for (const auto& c : cases) {
        auto r = f.relevant(c.kind, c.meta);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, c.relevant) << c.name;
    }
    // Deferred until later: the manual task is not relevant now.
    f.db->write([&](db::Connection& c) {
        const json settings{{"deferred_until", RECHECK_NOW + 3600}};
        auto r = loops::apply_work_action(c, "loop", "defer", std::nullopt, &settings, RECHECK_NOW);
        EXPECT_TRUE(r) << r.error().message();
    });
    auto deferred = f.relevant("work_checkin", {{"expires_at", later}, {"reason", "manual_task"}, {"task", {{"id", "loop"}}}});
    ASSERT_TRUE(deferred);
    EXPECT_FALSE(*deferred);

    auto missing = f.db->read([&](db::Connection& c) { return nudge_still_relevant(c, f.s, "nope", RECHECK_NOW); });
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tarnwick::attention
