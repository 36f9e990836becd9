// The list of known items the extraction hands the model, on a real
// database: its three parts in order, which promises a screen brings in, the
// limits, and failures that give no partial list.
#include "daemon/attention/known_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"

namespace tarnwick::attention {
namespace {

using nlohmann::json;

constexpr std::int64_t KNOWN_ITEMS_NOW = 1800000000;
constexpr std::int64_t DAY = 86400;

struct KnownItemsStore {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    int loops = 0;
    KnownItemsStore() {
        auto r = db::open_database(dir.path());
        EXPECT_TRUE(r.has_value());
        db = *r;
        exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
             "VALUES ('s1','x','Mail','Inbox'," + std::to_string(KNOWN_ITEMS_NOW - 60) + "," + std::to_string(KNOWN_ITEMS_NOW - 60) + ")");
    }
    void exec(const std::string& sql) {
        auto r = db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void item(const std::string& id, const std::string& kind, const std::string& title,
              const std::string& participants, std::int64_t observed, const std::string& starts_at = "NULL",
              const std::string& status = "active") {
        exec("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,status,"
             "source_snapshot_id,observed_at,updated_at) VALUES ('" + id + "','" + kind + "','" + title + "','" +
             participants + "','','e'," + starts_at + ",'" + status + "','s1'," + std::to_string(observed) + "," +
             std::to_string(observed) + ")");
    }
    // An open promise loop; `promise` is its promise document.
    void promise(const std::string& summary, const std::string& person, const std::string& promise_json,
                 std::int64_t last_seen, const std::string& status = "open") {
        ++loops;
        exec("INSERT INTO open_loops(loop_id,summary,person,status,first_seen_at,last_seen_at,promise_json) VALUES "
             "('l" + std::to_string(loops) + "','" + summary + "','" + person + "','" + status + "'," +
             std::to_string(last_seen) + "," + std::to_string(last_seen) + ",'" + promise_json + "')");
    }
    Result<json> known(std::string_view text, identity::UserIdentity me = {}) {
        auto r = db->scan([&](db::Connection& c) { return known_items(c, text, KNOWN_ITEMS_NOW, me); });
        if (!r) return std::unexpected(std::move(r).error());
        return json::parse(*r);
    }
};

std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"].get<std::string>());
    return out;
}

TEST(KnownItems, EventsThenNamedPromisesThenRecentCommitmentsListedOnce) {
    KnownItemsStore s;
    s.item("ev1", "event", "Budget review", "Bo Berg", KNOWN_ITEMS_NOW - 100, std::to_string(KNOWN_ITEMS_NOW + 3600));
    s.item("mail1", "email", "Invoice", "Cy", KNOWN_ITEMS_NOW - 100);
    s.item("c1", "commitment", "Send the deck", "Dana Ek", KNOWN_ITEMS_NOW - 50);
    s.item("c2", "commitment", "Old promise", "Dana Ek", KNOWN_ITEMS_NOW - 15 * DAY);
    s.item("c3", "commitment", "Done promise", "Dana Ek", KNOWN_ITEMS_NOW - 50, "NULL", "done");
    s.promise("Send the deck to Dana", "Dana Ek (Finance); Ola", R"({"attention_id":"c1"})", KNOWN_ITEMS_NOW - 10);
    s.promise("Call Ola", "Ola Nord", R"({"attention_id":"a9","owner":"user"})", KNOWN_ITEMS_NOW - 20);
    s.promise("Ola owes me", "Ola Nord", R"({"attention_id":"a8","owner":"other"})", KNOWN_ITEMS_NOW - 5);
    s.promise("No id", "Ola Nord", R"({"owner":"user"})", KNOWN_ITEMS_NOW - 5);

    auto got = s.known("Meeting notes: OLA NORD will join");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"ev1", "c1", "a9"}));
    EXPECT_EQ((*got)[0], (json{{"id", "ev1"}, {"title", "Budget review"}, {"participants", "Bo Berg"},
                               {"starts_at", KNOWN_ITEMS_NOW + 3600}, {"status", "active"}}));
    EXPECT_EQ((*got)[1], (json{{"id", "c1"}, {"kind", "commitment"}, {"title", "Send the deck to Dana"},
                               {"participants", "Dana Ek (Finance); Ola"}, {"status", "active"}}));

    // Nobody named: the events and the recent commitments all the same.
    got = s.known("nothing to see here");
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"ev1", "c1"}));
    EXPECT_EQ((*got)[1]["title"], "Send the deck");
}

TEST(KnownItems, WhichNamesOfAPromiseBringItIn) {
    struct Case {
        const char* name;
        std::string person;
        std::string text;
        bool listed;
    };
    const Case cases[] = {
        {"first of two names, any case", "Dana Ek (Finance); Ola Nord", "thanks DANA EK", true},
        {"second of two names", "Dana Ek (Finance); Ola Nord", "ola nord wrote", true},
        {"comma separated, address cut", "Per Sten <per@x.se>, Kim", "per sten said", true},
        {"the department alone never counts", "Dana Ek (Finance); Ola Nord", "the finance team", false},
        {"names of one or two letters never count", "Bo; K", "bo and k met", false},
        {"the user's own name never counts", "Ann Lee; Zed Q", "ann lee here", false},
        {"non-ASCII letters fold", "Åsa Öberg", "ÅSA ÖBERG skrev", true},
    };
    KnownItemsStore s;
    for (const auto& c : cases) {
        s.exec("DELETE FROM open_loops");
        s.promise("p", c.person, R"({"attention_id":"a1"})", KNOWN_ITEMS_NOW);
        auto got = s.known(c.text, identity::UserIdentity{{"ann lee"}, {}});
        ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(got->size(), c.listed ? 1u : 0u) << c.name;
    }
}

TEST(KnownItems, AtMostTwelveOfTheMostRecentlySeenPromises) {
    KnownItemsStore s;
    for (int i = 0; i < 15; ++i)
        s.promise("p" + std::to_string(i), "Ola Nord", R"({"attention_id":"a)" + std::to_string(i) + R"("})",
                  KNOWN_ITEMS_NOW - 1000 + i, i == 3 ? "aged" : "open");
    auto got = s.known("ola nord");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 12u);
    EXPECT_EQ((*got)[0]["id"], "a14");
    EXPECT_EQ((*got)[11]["id"], "a3");  // an aged promise still counts
}

TEST(KnownItems, EmptyIsAnEmptyArrayAndABadPromiseIdFailsTheWholeList) {
    KnownItemsStore s;
    auto r = s.db->scan([](db::Connection& c) { return known_items(c, "text", KNOWN_ITEMS_NOW, {}); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "[]");

    s.item("c1", "commitment", "Send the deck", "Dana", KNOWN_ITEMS_NOW - 50);
    s.promise("p", "Ola Nord", R"({"attention_id":17})", KNOWN_ITEMS_NOW);
    EXPECT_FALSE(s.known("ola nord"));
}

}  // namespace
}  // namespace tarnwick::attention
