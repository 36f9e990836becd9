// Test helpers for the wiki searches: a real database in a temporary
// folder and a compact way to write wiki pages, facts, chronicle rows and
// snapshots into it. Header-only, used by tests alone.
#pragma once

#include "daemon/search/routes.h"
#include "daemon/search/wiki_routes.h"
#include "daemon/server/routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/db/db.h"
#include "daemon/db/pool.h"
#include "daemon/db/test_support.h"
#include "daemon/search/embedder.h"
#include "daemon/search/test_model.h"
#include "daemon/search/vector.h"
#include "testing/corpus.h"

namespace tarnwick::search::testing {

struct PageRow {
    std::string slug;
    std::string title;
    std::string links = "[]";
    std::string snapshot_ids = "[]";
    std::int64_t mention_count = 1;
    std::int64_t last_seen = 100;
    std::int64_t updated_at = 100;
    std::string aliases = "";
    std::string summary = "";
    std::string body = "";
    std::string page_type = "topic";
    std::int64_t first_seen = 50;
};

struct WikiStore {
    db::testing::TempDir dir;
    std::shared_ptr<db::Db> db;
    search::vector::VectorIndex v;

    WikiStore() {
        auto r = db::open_database(dir / "data");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
        auto idx = search::vector::new_index();
        EXPECT_TRUE(idx.has_value());
        v = *idx;
    }
    void with_model() {
        search::vector::testing::write_model(dir / "model");
        auto e = search::vector::StaticEmbedder::load(dir / "model");
        ASSERT_TRUE(e.has_value());
        v.install_embedder(*e);
    }
    void exec(const std::string& sql) {
        auto r = db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << " in " << sql;
    }
    void page(const PageRow& p) {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT OR REPLACE INTO wiki_pages(slug, page_type, title, aliases, summary, body, links, snapshot_ids, "
                "mention_count, first_seen, last_seen, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                "?12)"));
            TW_TRY(st.bind_all(p.slug, p.page_type, p.title, p.aliases, p.summary, p.body, p.links, p.snapshot_ids,
                               p.mention_count, p.first_seen, p.last_seen, p.updated_at));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    void snapshot(const std::string& id, const std::string& content, std::int64_t at = 100,
                  const std::string& app = "App", const std::string& url = "") {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) "
                "VALUES (?1, ?2, ?3, 'Title', NULLIF(?4, ''), ?5, ?5)"));
            TW_TRY(st.bind_all(id, content, app, url, at));
            TW_TRY(st.run());
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    // Generated snapshots (testing/corpus.h) number 0 to count - 1 of
    // `seed`, in one transaction; `adjust` may change each before it is
    // stored.
    using Adjust = std::function<void(std::size_t, tarnwick::testing::GeneratedSnapshot&)>;
    void generated(std::uint64_t seed, std::size_t count, const Adjust& adjust = {}) {
        auto r = db->write([&](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            auto st = TW_TRY(c.cached(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"));
            for (std::size_t i = 0; i < count; ++i) {
                auto g = tarnwick::testing::generated_snapshot(seed, i);
                if (adjust) adjust(i, g);
                TW_TRY(st.bind_all(g.snapshot_id, g.content, g.app, g.window_title, g.url, g.captured_at));
                TW_TRY(st.run());
                TW_TRY(st.reset());
            }
            return tx.commit();
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
};

// A route table holding the search and wiki routes, as the daemon serves them.
inline Result<server::RouteTable> search_routes() {
    server::RouteTable t;
    TW_TRY(register_search_routes(t));
    TW_TRY(register_wiki_routes(t));
    return t;
}

}  // namespace tarnwick::search::testing
