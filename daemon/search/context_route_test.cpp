// GET /context through the route table on a real database: the identity
// layer with the user's corrections, the working-memory lines in the order
// they were added, and the search and wiki layers only for a query.
#include "daemon/search/context_route.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "core/settings/config.h"
#include "daemon/db/db.h"
#include "daemon/search/handle.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/wiki_fixture.h"
#include "daemon/server/records.h"
#include "daemon/server/routes.h"
#include "testing/test_routes.h"

namespace tarnwick::search {
namespace {

using nlohmann::json;

class ContextRoute : public ::testing::Test {
protected:
    testing::WikiStore store;
    BlockingPool pool{2};
    server::RouteTable table;
    server::RouteContext ctx;
    std::filesystem::path identity = store.dir / "identity.txt";

    void SetUp() override {
        ASSERT_TRUE(register_context_route(table));
        auto settings = std::make_shared<config::Config>();
        settings->identity_path = identity;
        ctx.settings = settings;
        ctx.db = store.db;
        ctx.blocking = &pool;
        ctx.search = new_handle(store.db, store.v, &pool);
    }
    void snapshot(const std::string& id, const std::string& app, const std::string& title, const std::string& content,
                  std::int64_t at) {
        store.db->write([&](db::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
                "VALUES(?1,?2,?3,?4,?5,?5)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind_all(id, content, app, title, at));
            ASSERT_TRUE(st->run());
        });
    }
    void remember(const std::string& id, std::int64_t added) {
        store.exec("INSERT INTO working_memory(snapshot_id,added_at) VALUES('" + id + "'," + std::to_string(added) + ")");
    }
    json get(std::optional<std::string> q) {
        server::QueryMap query;
        if (q) query["q"] = *q;
        auto r = tarnwick::testing::route_get(table, "/context", query, ctx);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : json();
    }
};

TEST_F(ContextRoute, IdentityAndWorkingMemoryLayers) {
    // Without a file or a pinned page the identity layer is the fallback.
    auto bare = get(std::nullopt);
    EXPECT_EQ(bare["layer0_identity"], "(no identity file found)");
    EXPECT_EQ(bare["layer1_working_memory"], "");
    EXPECT_EQ(bare["layer3_search_results"], json::array());
    EXPECT_EQ(bare["wiki"], json::array());

    std::ofstream(identity) << "Name: Ann Lee\nEmail: ann@example.com\n";
    store.page({.slug = "budget", .title = "Budget", .summary = "The yearly budget", .body = "Owned by Ann"});
    store.exec("INSERT INTO personalization_wiki(slug,revision,pinned,corrections) VALUES('budget',1,1,'Due in May')");
    snapshot("old", "code", "notes.md", "notes", 1000);
    snapshot("new", "Mail", "Inbox", "mail", 2000);
    remember("new", 10);
    remember("old", 20);
    remember("old", 5);   // listed twice, loaded once

    const auto r = get(std::nullopt);
    const std::string layer0 = r["layer0_identity"];
    EXPECT_EQ(layer0.rfind("Name: Ann Lee\nEmail: ann@example.com", 0), 0u) << layer0;
    EXPECT_NE(layer0.find("\n\n## User-corrected memories\n"), std::string::npos) << layer0;
    EXPECT_NE(layer0.find("\nBudget: The yearly budget\nDue in May\nOwned by Ann"), std::string::npos) << layer0;
    EXPECT_EQ(r["layer1_working_memory"], "[" + server::local_time_text(1000) + "] code \u00b7 notes.md\n[" +
                                              server::local_time_text(2000) + "] Mail \u00b7 Inbox");
}

TEST_F(ContextRoute, AQueryAddsMatchingCapturesAndWikiPages) {
    store.page({.slug = "budget", .title = "Budget review", .summary = "Numbers for May"});
    store.page({.slug = "garden", .title = "Garden", .summary = "Tomatoes"});
    snapshot("s1", "Mail", "Budget", "the budget review moves to Friday", 1000);

    const auto r = get("budget");
    ASSERT_EQ(r["wiki"].size(), 1u) << r.dump();
    EXPECT_EQ(r["wiki"][0]["slug"], "budget");
    ASSERT_FALSE(r["layer3_search_results"].empty()) << r.dump();
    EXPECT_EQ(r["layer3_search_results"][0]["snapshot_id"], "s1");

    // Blanks hold no word: no wiki lookup.
    EXPECT_EQ(get("   ")["wiki"], json::array());
    // Quotes and operator words are matched as text, never as query syntax.
    const auto odd = get("\"budget OR NEAR(");
    EXPECT_TRUE(odd["wiki"].is_array());
}

TEST_F(ContextRoute, AWordMostCapturesHoldIsRankedOverTheNewestOnly) {
    // The best match is the oldest capture; two thousand newer ones match
    // too. The full search finds it first; the context ranks only the newest
    // matches, so it is not among them.
    snapshot("oldest", "Notes", "Plan", "budget budget budget budget", 100);
    store.db->write([&](db::Connection& c) {
        ASSERT_TRUE(c.exec("BEGIN"));
        auto st = c.prepare(
            "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
            "VALUES(?1,'a budget line with other words in it',  'Mail','Inbox',?2,?2)");
        ASSERT_TRUE(st);
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(st->bind_all("n" + std::to_string(i), std::int64_t{1000} + i));
            ASSERT_TRUE(st->run());
            ASSERT_TRUE(st->reset());
        }
        ASSERT_TRUE(c.exec("COMMIT"));
    });
    auto full = deep_search(*store.db, store.v, "budget", 10, 5000);
    ASSERT_TRUE(full) << full.error().to_string();
    ASSERT_FALSE(full->empty());
    EXPECT_EQ(full->front().snapshot_id, "oldest");

    const auto hits = get("budget")["layer3_search_results"];
    ASSERT_EQ(hits.size(), 10u) << hits.dump();
    for (const auto& h : hits) EXPECT_NE(h["snapshot_id"], "oldest");
}

// The reply's bytes: the four layers under their names, a hit and a wiki
// page in their fixed key sets (the hit's score aside, the ranking's own).
TEST_F(ContextRoute, TheReplyIsWrittenAsItAlwaysWas) {
    EXPECT_EQ(get(std::nullopt).dump(),
              R"x({"layer0_identity":"(no identity file found)","layer1_working_memory":"",)x"
              R"("layer3_search_results":[],"wiki":[]})");
    store.page({.slug = "budget", .title = "Budget review", .summary = "Numbers for May"});
    snapshot("s1", "Mail", "Budget", "the budget review moves to Friday", 1000);
    json r = get("budget");
    ASSERT_EQ(r["layer3_search_results"].size(), 1u) << r.dump();
    EXPECT_TRUE(r["layer3_search_results"][0]["score"].is_number()) << r.dump();
    r["layer3_search_results"][0].erase("score");
    EXPECT_EQ(r.dump(),
              R"x({"layer0_identity":"(no identity file found)","layer1_working_memory":"","layer3_search_results":)x"
              R"([{"app":"Mail","captured_at":")" + server::local_time_text(1000) +
                  R"(","content_excerpt":"the budget review moves to Friday","domain":null,"focused_name":null,)"
                  R"("focused_path":null,"focused_role":null,"snapshot_id":"s1","url":null,"window_title":"Budget"}],)"
                  R"("wiki":[{"last_seen":")" + server::local_time_text(100) +
                  R"(","mention_count":1,"slug":"budget","summary":"Numbers for May","title":"Budget review",)"
                  R"("type":"topic"}]})");
}

}  // namespace
}  // namespace tarnwick::search
