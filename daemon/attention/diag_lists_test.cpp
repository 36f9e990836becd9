// The diagnostics lists of the attention store: which report items become
// event entries and how, and the active commitments read from a real store.
#include "daemon/attention/diag_lists.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::attention {
namespace {

using nlohmann::json;

TEST(AttentionDiagLists, EventEntriesTakeOnlyEventItemsWithTheirFiveFields) {
    const std::pair<json, json> cases[] = {
        {json::object(), json::array()},
        {json{{"items", "not a list"}}, json::array()},
        {json::array(), json::array()},
        {json{{"items",
               {{{"kind", "Event"}, {"id", "a"}},
                {{"kind", 3}, {"id", "b"}},
                "not an item",
                {{"kind", "email"}, {"id", "c"}},
                {{"kind", "event"},
                 {"id", "d"},
                 {"title", "Standup"},
                 {"participants", "Ann"},
                 {"starts_at", 1800000000},
                 {"status", "active"},
                 {"summary", "left out"}},
                {{"kind", "event"}, {"id", 7}, {"title", json::array({"x"})}}}}},
         json::array({{{"id", "d"},
                       {"title", "Standup"},
                       {"participants", "Ann"},
                       {"starts_at", 1800000000},
                       {"status", "active"}},
                      {{"id", 7},
                       {"title", json::array({"x"})},
                       {"participants", nullptr},
                       {"starts_at", nullptr},
                       {"status", nullptr}}})},
    };
    for (const auto& [report, want] : cases) EXPECT_EQ(attention_item_diag_json(report), want) << report.dump();
}

struct Store {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    Store() {
        db = *db::open_database(dir.path());
        exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
             "VALUES ('s1','x','Mail','Inbox',0,0)");
    }
    void exec(const std::string& sql) {
        auto r = db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void item(const std::string& id, const std::string& kind, const std::string& title, const std::string& status,
              int observed) {
        exec("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,status,"
             "source_snapshot_id,observed_at,updated_at) VALUES ('" + id + "','" + kind + "'," + title +
             ",'Ann','s','e','" + status + "','s1'," + std::to_string(observed) + "," + std::to_string(observed) +
             ")");
    }
    Result<json> entries(std::int64_t after, std::int64_t limit) {
        return db->read([&](db::Connection& c) { return active_commitment_diag_entries(c, after, limit); });
    }
};

TEST(AttentionDiagLists, ActiveCommitmentsNewestFirstAfterTheTimeWithinTheLimit) {
    Store s;
    s.item("old", "commitment", "'Too old'", "active", 100);
    s.item("c1", "commitment", "'Send the deck'", "active", 300);
    s.item("c2", "commitment", "'Call Bo'", "active", 400);
    s.item("done", "commitment", "'Done already'", "done", 500);
    s.item("ev", "event", "'A meeting'", "active", 600);
    auto r = s.entries(200, 10);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, json::parse(R"([
        {"id":"c2","kind":"commitment","title":"Call Bo","participants":"Ann","status":"active"},
        {"id":"c1","kind":"commitment","title":"Send the deck","participants":"Ann","status":"active"}])"));
    r = s.entries(200, 1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["id"], "c2");

    // A column that does not read as text fails the list: no partial list.
    s.item("bad", "commitment", "X'00'", "active", 350);
    EXPECT_FALSE(s.entries(200, 10));
}

}  // namespace
}  // namespace tarnwick::attention
