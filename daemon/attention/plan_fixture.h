// A migrated database with the nudge store's real enqueue, for the planning
// pass and the meeting-brief stage.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/attention/brief_plan.h"
#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"
#include "daemon/nudges/store.h"

namespace tarnwick::attention::testing {

// 2027-01-15 08:00:00 UTC.
constexpr std::int64_t NOW = 1800000000;

class PlanDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "t.db");
        ASSERT_TRUE(c) << c.error().to_string();
        conn = std::move(*c);
        ASSERT_TRUE(db::schema::migrate(conn));
        exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
             "VALUES('s','calendar','Calendar','Calendar',1,1)");
        services.enqueue = [this](db::Connection& c, const PlannedNudge& n) -> Result<bool> {
            attempted.push_back(n.dedupe_key);
            if (decline.contains(n.dedupe_key)) return false;
            nudges::NewNudge row;
            row.nudge_id = n.nudge_id;
            row.kind = n.kind;
            row.dedupe_key = n.dedupe_key;
            row.scheduled_for = n.scheduled_for;
            row.title = n.title;
            row.body = n.body;
            row.deep_link = n.deep_link;
            row.created_at = n.created_at;
            row.meta_json = n.meta_json;
            return nudges::enqueue(c, row);
        };
        services.exists_with_dedupe_key = [](db::Connection& c, std::string_view key) {
            return nudges::exists_with_dedupe_key(c, key);
        };
        services.zone_warning = [](std::string_view source, std::optional<std::int64_t>,
                                   std::int64_t) -> std::optional<std::string> {
            if (source == "conflict") return "time zone in doubt";
            return std::nullopt;
        };
    }
    void exec(const std::string& sql) { db::testing::exec(conn, sql); }

    struct Event {
        std::string id;
        std::string title;
        std::optional<std::int64_t> starts_at;
        std::string participants = "";
        std::int64_t observed_at = NOW - 60;
        std::string status = "active";
        std::string event_kind = "";
        std::string recurrence = "";
        std::string evidence = "";
        std::string zone_source = "";
        std::optional<std::int64_t> ends_at;
        std::string kind = "event";
    };
    void event(const Event& e) {
        auto st = conn.prepare(
            "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,status,"
            "source_snapshot_id,observed_at,updated_at,recurrence,event_kind,zone_source) "
            "VALUES(?1,?2,?3,?4,'',?5,?6,?7,?8,'s',?9,?9,?10,?11,?12)");
        ASSERT_TRUE(st) << st.error().to_string();
        ASSERT_TRUE(st->bind_all(e.id, e.kind, e.title, e.participants, e.evidence, e.starts_at, e.ends_at, e.status,
                                 e.observed_at, e.recurrence, e.event_kind, e.zone_source));
        auto r = st->run();
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // A nudge row as an earlier pass or the generator left it.
    void nudge(const std::string& id, const std::string& kind, const std::string& status, const std::string& meta,
               std::int64_t created_at = NOW - 600) {
        auto st = conn.prepare(
            "INSERT INTO nudges(nudge_id,kind,dedupe_key,scheduled_for,title,body,status,created_at,meta_json) "
            "VALUES(?1,?2,?1,?3,'t','b',?4,?3,?5)");
        ASSERT_TRUE(st) << st.error().to_string();
        ASSERT_TRUE(st->bind_all(id, kind, created_at, status, meta));
        auto r = st->run();
        ASSERT_TRUE(r) << r.error().to_string();
    }
    std::string text(const std::string& sql) {
        auto st = conn.prepare(sql);
        EXPECT_TRUE(st) << st.error().to_string();
        if (!st) return {};
        auto has = st->step();
        if (!has || !*has || st->is_null(0)) return "<none>";
        if (st->column_type(0) == 1) return std::to_string(*st->int64(0));
        return *st->text(0);
    }
    std::string status_of(const std::string& nudge_id) {
        return text("SELECT status FROM nudges WHERE nudge_id='" + nudge_id + "'");
    }
    // Kind and dedupe key of every nudge, oldest first.
    std::vector<std::string> stored(const std::string& kind) {
        std::vector<std::string> out;
        auto st = conn.prepare("SELECT dedupe_key FROM nudges WHERE kind=?1 ORDER BY rowid");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind_all(kind));
        while (*st->step()) out.push_back(*st->text(0));
        return out;
    }

    db::testing::TempDir dir;
    db::Connection conn;
    PlanServices services;
    identity::UserIdentity me{{"ann lee"}, {"ann@example.com"}};
    std::vector<std::string> attempted;
    std::set<std::string> decline;
};

}  // namespace tarnwick::attention::testing
