#include "daemon/db/body_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "daemon/db/schema.h"
#include "daemon/db/store_fixture.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::TempDir;

// The reference: the plain join over every row, as the sweep once ran it.
std::vector<std::int64_t> stale_by_join(Connection& c, std::int64_t after, std::int64_t limit) {
    auto st = c.prepare(
        "SELECT s.rowid FROM snapshots s LEFT JOIN boilerplate_meta m ON m.surface = COALESCE(NULLIF(s.domain,''), s.app) "
        "WHERE s.rowid > ?1 AND ((m.fit_seq IS NOT NULL AND s.body_v != m.fit_seq) "
        "OR (m.fit_seq IS NULL AND s.body_v != -3)) ORDER BY s.rowid LIMIT ?2");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_all(after, limit).has_value());
    std::vector<std::int64_t> out;
    while (st->step().value_or(false)) out.push_back(*st->int64(0));
    return out;
}

// Snapshots over surfaces named by an application alone, by a domain, by a
// domain that is empty or blank, with versions current, stale, unfitted and
// never derived; rowids with gaps.
Connection body_rows_store(const std::filesystem::path& p, unsigned seed) {
    auto c = Connection::open(p);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(schema::migrate(*c).has_value());
    const char* apps[] = {"Mail", "Slack", "Notes", "Code", ""};
    const char* domains[] = {nullptr, "", "  ", "a.example", "b.example", "c.example"};
    const std::int64_t versions[] = {-3, 0, 1, 2, 3, 7};
    std::mt19937 rng(seed);
    testing::exec(*c, "BEGIN");
    auto st = c->prepare(
        "INSERT INTO snapshots(rowid, snapshot_id, content, app, window_title, domain, captured_at, last_seen_at, body_v) "
        "VALUES (?1, ?2, 'text', ?3, 't', ?4, 1, 1, ?5)");
    EXPECT_TRUE(st.has_value());
    std::int64_t rowid = 0;
    for (int i = 0; i < 3000; ++i) {
        rowid += 1 + static_cast<std::int64_t>(rng() % 3);
        const char* d = domains[rng() % 6];
        std::optional<std::string> domain = d ? std::optional<std::string>(d) : std::nullopt;
        EXPECT_TRUE(st->reset().has_value());
        EXPECT_TRUE(st->bind_all(rowid, "s" + std::to_string(rowid), std::string(apps[rng() % 5]), domain,
                                 versions[rng() % 6])
                        .has_value());
        EXPECT_TRUE(st->run().has_value());
    }
    // Fits for some surfaces (Slack, "  " and b.example have none).
    testing::exec(*c,
                  "INSERT INTO boilerplate_meta(surface, fit_seq, detector_v, n_contexts, n_frames, fitted_at) VALUES "
                  "('Mail', 2, 3, 1, 1, 1), ('Notes', 7, 3, 1, 1, 1), ('Code', 1, 3, 1, 1, 1), ('', 3, 3, 1, 1, 1), "
                  "('a.example', 1, 3, 1, 1, 1), ('c.example', 3, 3, 1, 1, 1), ('gone.example', 2, 3, 1, 1, 1)");
    testing::exec(*c, "COMMIT");
    return std::move(*c);
}

// Pages the way the sweep does, from rowid 0 until a page comes back empty.
std::vector<std::vector<std::int64_t>> pages_of(Connection& c, std::size_t limit, bool reference) {
    std::vector<std::vector<std::int64_t>> out;
    std::int64_t after = 0;
    for (;;) {
        std::vector<std::int64_t> page;
        if (reference) {
            page = stale_by_join(c, after, static_cast<std::int64_t>(limit));
        } else {
            auto got = stale_body_rowids(c, after, limit);
            EXPECT_TRUE(got.has_value()) << got.error().to_string();
            if (!got) break;
            page = std::move(*got);
        }
        if (page.empty()) break;
        after = page.back();
        out.push_back(std::move(page));
    }
    return out;
}

TEST(StaleBodyRows, SameRowsInTheSameOrderAsTheJoinOverEveryRow) {
    for (unsigned seed : {1u, 2u, 3u}) {
        TempDir dir;
        auto c = body_rows_store(dir / "t.db", seed);
        for (std::size_t limit : {1u, 7u, 500u, 5000u}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " limit " + std::to_string(limit));
            const auto want = pages_of(c, limit, true);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(pages_of(c, limit, false), want);
        }
        // Bringing some rows up to date and refitting a surface changes the
        // answer the same way.
        testing::exec(c, "UPDATE snapshots SET body_v = 2 WHERE app = 'Mail' AND rowid % 2 = 0");
        testing::exec(c, "UPDATE boilerplate_meta SET fit_seq = 8 WHERE surface = 'c.example'");
        testing::exec(c, "DELETE FROM boilerplate_meta WHERE surface = 'Notes'");
        EXPECT_EQ(pages_of(c, 500, false), pages_of(c, 500, true));
    }
}

TEST(StaleBodyRows, FilesWithoutTheIndexGetTheSameRows) {
    TempDir dir;
    auto c = body_rows_store(dir / "t.db", 4);
    const auto want = pages_of(c, 500, true);
    testing::exec(c, "DROP INDEX idx_snap_body_surface");
    EXPECT_EQ(pages_of(c, 500, false), want);
}

TEST(StaleBodyRows, NothingWhenEveryBodyIsCurrent) {
    TempDir dir;
    auto c = body_rows_store(dir / "t.db", 5);
    testing::exec(c,
                  "UPDATE snapshots SET body_v = COALESCE((SELECT fit_seq FROM boilerplate_meta "
                  "WHERE surface = COALESCE(NULLIF(domain,''), app)), -3)");
    auto got = stale_body_rowids(c, 0, 500);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(got->empty());
}


class BodySources : public testing::StoreFixture {};

TEST_F(BodySources, TheSweepsReadsFindTheirRowsAndCountEachSurface) {
    auto empty = read([](Connection& c) { return last_snapshot_rowid(c); });
    ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
    EXPECT_EQ(*empty, 0);
    write_sql(
        "INSERT INTO snapshots(rowid, snapshot_id, content, app, window_title, domain, captured_at, last_seen_at) "
        "VALUES (3, 'a', 'Inbox text', 'Thunderbird', 'Inbox', NULL, 1, 1), "
        "(5, 'b', 'Other text', 'Thunderbird', 'Drafts', '', 2, 2), "
        "(9, 'c', 'Page text', 'Firefox', 'Mail', 'mail.example.org', 3, 3), "
        "(12, 'd', 'More page', 'Chromium', 'Mail', 'mail.example.org', 4, 4);");
    auto census = read([](Connection& c) { return snapshots_per_body_surface(c); });
    ASSERT_TRUE(census.has_value()) << census.error().to_string();
    EXPECT_EQ(*census, (std::map<std::string, std::int64_t>{{"Thunderbird", 2}, {"mail.example.org", 2}}));
    auto last = read([](Connection& c) { return last_snapshot_rowid(c); });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, 12);

    auto titled = read([](Connection& c) { return snapshot_title_and_content(c, 5); });
    ASSERT_TRUE(titled.has_value() && titled->has_value()) << (titled ? "" : titled.error().to_string());
    EXPECT_EQ((*titled)->window_title, "Drafts");
    EXPECT_EQ((*titled)->content, "Other text");
    struct Case {
        std::int64_t rowid;
        const char* app;
        const char* domain;
    };
    const Case cases[] = {{3, "Thunderbird", ""}, {9, "Firefox", "mail.example.org"}, {4, nullptr, nullptr}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.rowid);
        auto source = read([&](Connection& c) { return snapshot_body_source(c, k.rowid); });
        ASSERT_TRUE(source.has_value()) << source.error().to_string();
        ASSERT_EQ(source->has_value(), k.app != nullptr);
        if (!k.app) continue;
        EXPECT_EQ((*source)->app, k.app);
        EXPECT_EQ((*source)->domain, std::optional<std::string>(k.domain));
    }
    auto gone = read([](Connection& c) { return snapshot_title_and_content(c, 4); });
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace tarnwick::db
