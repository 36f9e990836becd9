// The redaction backfill and the blacklist clean-up over a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/privacy/redact.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/privacy/blacklist_cleanup.h"
#include "daemon/privacy/jobs.h"
#include "daemon/privacy/redact_backfill.h"
#include "daemon/privacy/routes.h"
#include "daemon/runtime/shutdown.h"
#include "daemon/runtime/state.h"
#include "daemon/search/handle.h"
#include "daemon/search/test_model.h"
#include "daemon/search/vector.h"
#include "testing/test_routes.h"

namespace tarnwick::privacy {
namespace {

using db::testing::TempDir;
using namespace std::chrono_literals;

// The clean-up jobs' view of a vector index, as the daemon wires it.
std::shared_ptr<privacy::VectorUpkeep> upkeep_of(const search::vector::VectorIndex& idx) {
    auto v = std::make_shared<privacy::VectorUpkeep>();
    v->ready = [idx] { return idx.embedder() != nullptr; };
    v->upsert = [idx](std::string_view key, std::string_view text) { return search::vector::upsert(idx, key, text); };
    v->refresh_key = [idx](std::string_view id, std::string_view text) { search::vector::refresh_key(idx, id, text); };
    v->remove_key = [idx](std::string_view key) { search::vector::remove_key(idx, key); };
    return v;
}

struct Store {
    TempDir dir;
    std::shared_ptr<db::Db> db;
    search::vector::VectorIndex v;
    Store() {
        auto r = db::open_database(dir / "data");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        db = *r;
        auto idx = search::vector::new_index();
        EXPECT_TRUE(idx.has_value());
        v = *idx;
        search::vector::testing::write_model(dir / "model");
        auto e = search::vector::StaticEmbedder::load(dir / "model");
        EXPECT_TRUE(e.has_value());
        v.install_embedder(*e);
    }
    void exec(const std::string& sql) {
        auto r = db->write([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << " in " << sql;
    }
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        auto r = db->read([&](db::Connection& c) -> Result<void> {
            out = db::testing::strings(c, sql);
            return {};
        });
        EXPECT_TRUE(r.has_value());
        return out;
    }
    std::int64_t count(const std::string& sql) {
        std::int64_t n = -1;
        auto r = db->read([&](db::Connection& c) -> Result<void> {
            n = db::testing::count(c, sql);
            return {};
        });
        EXPECT_TRUE(r.has_value());
        return n;
    }
    void snapshot(const std::string& id, const std::string& app, const std::string& title, const std::string& content,
                  const std::string& url = "NULL") {
        exec("INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) VALUES ('" +
             id + "', '" + content + "', '" + app + "', '" + title + "', " + url + ", 1, 1)");
    }
    void stamp(const std::string& key, const std::string& value) {
        exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('" + key + "', '" + value + "')");
    }
};

TEST(RedactBackfill, DueUntilTheCurrentVersionIsStamped) {
    struct Case {
        std::optional<std::string> stamp;
        bool due;
    };
    const Case cases[] = {{std::nullopt, true}, {"3", false}, {"4", false}, {"2", true}, {"", true}, {"abc", true}};
    for (const auto& c : cases) {
        Store s;
        if (c.stamp) s.stamp("redact_backfill_v", *c.stamp);
        EXPECT_EQ(redact_backfill::is_due(*s.db), c.due) << c.stamp.value_or("<none>");
    }
}

TEST(RedactBackfill, MasksStoredRowsRefreshesVectorsAndStamps) {
    Store s;
    const std::string secret = "budget report password=hunter22 alpha beta gamma";
    s.snapshot("leak", "code", "notes", secret, "'https://bob:pa55word@example.com/x'");
    s.snapshot("clean", "code", "notes", "nothing to hide in this long enough text");
    s.exec("INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES "
           "('c1', 'day', '2025-03-04', 'the day went by: password=hunter22 and more words', 5), "
           "('c2', 'hour', '2025-03-04T09', 'pw password=hunter22', 5), "
           "('c3', 'hour', '2025-03-04T10', '(quiet) password=hunter22 and more words here', 5)");
    s.exec("INSERT INTO workflows(workflow_id, name, excerpt, body_json, first_detected_at, last_detected_at, "
           "generated_at) VALUES "
           "('w_text', 'a', 'x', 'not json password=hunter22', 1, 1, 1), "
           "('w_json', 'b', 'x', '{\"z\": 1, \"a\": \"password=hunter22\"}', 1, 1, 1), "
           "('w_same', 'c', 'x', '{\"z\": 1,  \"a\": \"fine\"}', 1, 1, 1)");
    write_file_atomic(s.dir / "identity.txt", "Name: Sam\nToken password=hunter22\n");

    const auto redactor = redact::Redactor::create(true);
    redact_backfill::RunOptions o;
    auto upkeep = upkeep_of(s.v);
    o.vectors = upkeep.get();
    o.identity_path = s.dir / "identity.txt";
    o.pause = 0ms;
    auto r = redact_backfill::run(*s.db, redactor, o);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->interrupted);
    EXPECT_EQ(r->snapshots, 1u);
    EXPECT_EQ(r->chronicles, 3u);
    EXPECT_EQ(r->changed, 6u);  // leak, three chronicles, two workflows
    EXPECT_TRUE(r->identity);
    EXPECT_GE(r->scanned, 8u);

    EXPECT_EQ(s.strings("SELECT content FROM snapshots WHERE snapshot_id = 'leak'"),
              std::vector<std::string>{"budget report password=[redacted] alpha beta gamma"});
    EXPECT_EQ(s.strings("SELECT url FROM snapshots WHERE snapshot_id = 'leak'"),
              std::vector<std::string>{"https://bob:[redacted]@example.com/x"});
    EXPECT_EQ(s.strings("SELECT window_title FROM snapshots WHERE snapshot_id = 'leak'"),
              std::vector<std::string>{"notes"});
    // Invalid JSON is redacted as text; valid JSON becomes compact and sorted
    // only when a string in it changed.
    EXPECT_EQ(s.strings("SELECT body_json FROM workflows ORDER BY workflow_id"),
              (std::vector<std::string>{"{\"a\":\"password=[redacted]\",\"z\":1}", "{\"z\": 1,  \"a\": \"fine\"}",
                                        "not json password=[redacted]"}));
    EXPECT_EQ(*read_file(s.dir / "identity.txt"), "Name: Sam\nToken password=[redacted]\n");
    EXPECT_EQ(s.strings("SELECT value FROM meta WHERE key = 'redact_backfill_v'"), std::vector<std::string>{"3"});
    EXPECT_FALSE(redact_backfill::is_due(*s.db));
    // The full-text index follows the rewritten row.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH '\"hunter22\"'"), 0);

    // Vectors: the changed snapshot and the long day summary are embedded;
    // the short summary and the one in parentheses are not.
    EXPECT_EQ(s.v.key_of(search::vector::label_for_key("leak")), "leak");
    EXPECT_FALSE(s.v.key_of(search::vector::label_for_key("clean")));
    EXPECT_EQ(s.v.key_of(search::vector::label_for_key("chronicle:day:2025-03-04")), "chronicle:day:2025-03-04");
    EXPECT_FALSE(s.v.key_of(search::vector::label_for_key("chronicle:hour:2025-03-04T09")));
    EXPECT_FALSE(s.v.key_of(search::vector::label_for_key("chronicle:hour:2025-03-04T10")));

    // A second pass rewrites nothing.
    auto again = redact_backfill::run(*s.db, redactor, o);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->changed, 0u);
    EXPECT_FALSE(again->identity);
}

TEST(RedactBackfill, MissingTableShutdownAndSwitchedOff) {
    const auto on = redact::Redactor::create(true);
    {
        Store s;
        s.exec("DROP TABLE edit_hunks");
        redact_backfill::RunOptions o;
        o.pause = 0ms;
        auto r = redact_backfill::run(*s.db, on, o);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_FALSE(redact_backfill::is_due(*s.db));
    }
    {
        Store s;
        s.snapshot("leak", "code", "notes", "password=hunter22");
        redact_backfill::RunOptions o;
        o.stopping = [] { return true; };
        auto r = redact_backfill::run(*s.db, on, o);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->interrupted);
        EXPECT_TRUE(redact_backfill::is_due(*s.db));
        EXPECT_EQ(s.strings("SELECT content FROM snapshots"), std::vector<std::string>{"password=hunter22"});
    }
    {
        Store s;
        s.snapshot("leak", "code", "notes", "password=hunter22");
        auto r = redact_backfill::run(*s.db, redact::Redactor::create(false), {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->scanned, 0u);
        EXPECT_TRUE(redact_backfill::is_due(*s.db));
        EXPECT_EQ(s.strings("SELECT content FROM snapshots"), std::vector<std::string>{"password=hunter22"});
    }
    {
        // A database error other than a missing table ends the pass with
        // the table named, and no stamp.
        Store s;
        s.exec("CREATE TRIGGER refuse BEFORE UPDATE ON snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END");
        s.snapshot("leak", "code", "notes", "password=hunter22");
        redact_backfill::RunOptions o;
        o.pause = 0ms;
        auto r = redact_backfill::run(*s.db, on, o);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().to_string().find("redact backfill: snapshots"), std::string::npos) << r.error().to_string();
        EXPECT_TRUE(redact_backfill::is_due(*s.db));
    }
}

TEST(RedactBackfill, RedactedValueByColumnKind) {
    const auto r = redact::Redactor::create(true);
    using K = redact_backfill::ColumnKind;
    struct Case {
        K kind;
        std::string stored;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {K::text, "plain words", std::nullopt},
        {K::text, "password=hunter22", "password=[redacted]"},
        {K::url, "https://bob:pa55word@example.com/x", "https://bob:[redacted]@example.com/x"},
        {K::json, "[\"password=hunter22\"]  ", "[\"password=[redacted]\"]"},
        {K::json, "{\"b\": [1, 2], \"a\": \"ok\"}", std::nullopt},
        {K::json, "[1] trailing password=hunter22", "[1] trailing password=[redacted]"},
        {K::json, "{\"password=hunter22\": 1}", std::nullopt},  // member names are never rewritten
    };
    for (const auto& c : cases) EXPECT_EQ(redact_backfill::redacted_value(r, c.kind, c.stored), c.want) << c.stored;
}

TEST(BlacklistCleanup, DueUntilStamped) {
    struct Case {
        std::optional<std::string> stamp;
        bool due;
    };
    const Case cases[] = {{std::nullopt, true}, {"0", true}, {"abc", true}, {"", true}, {"1", false}, {"2", false}};
    for (const auto& c : cases) {
        Store s;
        if (c.stamp) s.stamp("blacklist_cleanup_v", *c.stamp);
        EXPECT_EQ(blacklist_cleanup::is_due(*s.db), c.due) << c.stamp.value_or("<none>");
    }
}

TEST(BlacklistCleanup, RemovesWhatCaptureNowExcludes) {
    Store s;
    const std::vector<blacklist::BlacklistRule> rules = {{"app", "slack"}, {"app", "tarnwick"}, {"title_contains", "payroll"}};
    s.snapshot("ex", "Slack", "general", "budget report alpha beta gamma delta words");
    s.snapshot("keep", "code", "main.cpp", "budget report alpha beta gamma delta words");
    s.snapshot("own", "tarnwick", "chat", "x");
    s.snapshot("ownurl", "code", "payroll", "x", "'tarnwick://chat'");
    s.snapshot("titled", "code", "payroll 2025", "x");
    s.exec("INSERT INTO working_memory(snapshot_id, added_at) VALUES ('ex', 1), ('keep', 1)");
    s.exec("INSERT INTO kg_entities(entity_id, name, entity_type, first_seen, last_seen) VALUES ('e1', 'A', 'p', 1, 1)");
    s.exec("INSERT INTO kg_relations(relation_id, subject_id, predicate, object_id, valid_from, source_snapshot_id) "
           "VALUES ('r1', 'e1', 'knows', 'e1', 1, 'ex')");
    s.exec("INSERT INTO salient_flags(kind, text, snapshot_id, period_key, created_at) VALUES ('TODO', 't', 'ex', 'p', 1)");
    s.exec("INSERT INTO events(ts, kind, app, window_title, snapshot_id) VALUES "
           "(1, 'focus', 'code', 'x', 'ex'), "     // tied to a deleted snapshot
           "(1, 'focus', 'slack', 'y', NULL), "    // excluded by its own app
           "(1, 'focus', 'code', 'z', 'keep')");   // stays
    s.exec("INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, snapshot_ids, generated_at) VALUES "
           "('h_all', 'hour', '2025-03-04T09', 's', '[\"ex\", \"titled\"]', 1), "
           "('h_mixed', 'hour', '2025-03-04T10', 's', '[\"ex\", \"keep\"]', 1), "
           "('h_empty', 'hour', '2025-03-04T11', 's', '[]', 1), "
           "('h_bad', 'hour', '2025-03-04T12', 's', 'not json', 1), "
           "('d_all', 'day', '2025-03-04', 's', '[\"ex\"]', 1)");
    s.exec("INSERT INTO time_ledger(hour_ts, app, domain, title, seconds) VALUES "
           "(3600, 'slack', '', 'general', 5), (3600, 'code', '', 'main.cpp', 5), (3600, 'code', '', 'payroll', 5)");
    // Seconds and held time waiting on disk for their rows go the same way.
    s.exec("INSERT INTO capture_progress(slot, hour_ts, app, domain, title, seconds, seen_at) VALUES "
           "('ledger', 7200, 'slack', '', 'general', 3, 1), ('ledger', 7200, 'code', '', 'main.cpp', 3, 1)");
    s.exec("INSERT INTO capture_progress(slot, snapshot_id, seen_at, seconds) VALUES ('seen', 'ex', 9, 4)");
    for (const char* id : {"ex", "keep"})
        ASSERT_TRUE(search::vector::upsert(s.v, id, "budget report alpha beta gamma delta words"));
    ASSERT_TRUE(search::vector::upsert(s.v, "chronicle:hour:2025-03-04T09", "budget report alpha beta gamma delta words"));

    blacklist_cleanup::RunOptions o;
    auto upkeep = upkeep_of(s.v);
    o.vectors = upkeep.get();
    o.pause = 0ms;
    auto r = blacklist_cleanup::run(*s.db, rules, o);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->snapshots, 2u);  // ex, titled
    EXPECT_EQ(r->events, 2u);
    EXPECT_EQ(r->hours, 1u);
    EXPECT_EQ(r->time_ledger, 3u);

    EXPECT_EQ(s.strings("SELECT snapshot_id FROM snapshots ORDER BY snapshot_id"),
              (std::vector<std::string>{"keep", "own", "ownurl"}));
    EXPECT_EQ(s.strings("SELECT snapshot_id FROM working_memory"), std::vector<std::string>{"keep"});
    EXPECT_EQ(s.strings("SELECT COALESCE(source_snapshot_id, '<null>') FROM kg_relations"),
              std::vector<std::string>{"<null>"});
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM salient_flags"), 0);
    EXPECT_EQ(s.strings("SELECT window_title FROM events"), std::vector<std::string>{"z"});
    EXPECT_EQ(s.strings("SELECT chronicle_id FROM chronicle ORDER BY chronicle_id"),
              (std::vector<std::string>{"d_all", "h_bad", "h_empty", "h_mixed"}));
    EXPECT_EQ(s.strings("SELECT title FROM time_ledger"), std::vector<std::string>{"main.cpp"});
    EXPECT_EQ(s.strings("SELECT slot || ':' || title FROM capture_progress"), std::vector<std::string>{"ledger:main.cpp"});
    EXPECT_FALSE(s.v.key_of(search::vector::label_for_key("ex")));
    EXPECT_EQ(s.v.key_of(search::vector::label_for_key("keep")), "keep");
    EXPECT_FALSE(s.v.key_of(search::vector::label_for_key("chronicle:hour:2025-03-04T09")));

    EXPECT_FALSE(blacklist_cleanup::is_due(*s.db));
    s.snapshot("later", "slack", "general", "x");
    auto again = blacklist_cleanup::run(*s.db, rules, o);  // stamped: does nothing
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->snapshots, 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM snapshots WHERE snapshot_id = 'later'"), 1);
}

TEST(BlacklistCleanup, ManyBatchesAndCancellation) {
    const std::vector<blacklist::BlacklistRule> rules = {{"app", "slack"}};
    {
        Store s;
        s.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
               "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
               "SELECT 's' || i, 'x', 'slack', 't', i, i FROM n");
        s.snapshot("keep", "code", "t", "x");
        blacklist_cleanup::RunOptions o;
        o.pause = 0ms;
        auto r = blacklist_cleanup::run(*s.db, rules, o);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->snapshots, 450u);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM snapshots"), 1);
    }
    {
        Store s;
        s.snapshot("ex", "slack", "t", "x");
        blacklist_cleanup::RunOptions o;
        o.stopping = [] { return true; };
        auto r = blacklist_cleanup::run(*s.db, rules, o);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->cancelled);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM snapshots"), 1);
        EXPECT_TRUE(blacklist_cleanup::is_due(*s.db));
    }
}

// Tables of the store (and their text columns) that hold `word` anywhere.
std::vector<std::string> tables_holding(Store& s, const std::string& word) {
    std::vector<std::string> out;
    for (const auto& table : s.strings("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                       "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name")) {
        for (const auto& col : s.strings("SELECT name FROM pragma_table_info('" + table + "')")) {
            const auto n = s.count("SELECT COUNT(*) FROM \"" + table + "\" WHERE instr(CAST(\"" + col + "\" AS TEXT), '" +
                                   word + "') > 0");
            if (n != 0) out.push_back(table + "." + col);
        }
    }
    // The full-text index keeps its own copy of each word.
    if (s.count("SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH '" + word + "'") != 0)
        out.push_back("snapshots_fts");
    return out;
}

// What capture writes for one moment in an app: the snapshot, its activity
// row, its events, working memory, foreground time and what hangs off it.
void captured(Store& s, const std::string& id, const std::string& app, const std::string& text, std::int64_t hour,
              const std::string& domain = "") {
    s.snapshot(id, app, text + " window", text + " in a note");
    if (!domain.empty())
        s.exec("UPDATE snapshots SET url = 'https://www." + domain + "/survey?q=1', domain = '" + domain +
               "' WHERE snapshot_id = '" + id + "'");
    s.exec("INSERT INTO activity_events(snapshot_id, app, window_title, domain, started_at, last_seen_at, content_excerpt) "
           "VALUES ('" + id + "', '" + app + "', '" + text + " window', '" + domain + "', 1, 2, '" + text + "')");
    s.exec("INSERT INTO events(ts, kind, app, window_title, snapshot_id, delta_head) VALUES "
           "(1, 'delta', '" + app + "', '" + text + " window', '" + id + "', '" + text + "'), "
           "(2, 'clipboard_copy', '" + app + "', '" + text + " window', NULL, '" + text + "')");
    s.exec("INSERT INTO working_memory(snapshot_id, added_at) VALUES ('" + id + "', 1)");
    s.exec("INSERT INTO salient_flags(kind, text, snapshot_id, period_key, created_at) VALUES ('TODO', '" + text +
           "', '" + id + "', 'p', 1)");
    s.exec("INSERT INTO attention_queue(snapshot_id) VALUES ('" + id + "')");
    s.exec("INSERT INTO time_ledger(hour_ts, app, domain, title, seconds) VALUES (" + std::to_string(hour) + ", '" + app +
           "', '" + domain + "', '" + text + " window', 5)");
    s.exec("INSERT INTO capture_progress(slot, hour_ts, app, domain, title, seconds, seen_at) VALUES ('ledger', " +
           std::to_string(hour + 3600) + ", '" + app + "', '" + domain + "', '" + text + " window', 3, 1)");
    s.exec("INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, snapshot_ids, generated_at) VALUES "
           "('h_" + id + "', 'hour', 'hour-" + id + "', '" + text + " all hour', '[\"" + id + "\"]', 1)");
}

TEST(BlacklistCleanup, ForgettingAnAppOrSiteLeavesNoTableHoldingWhatWasCapturedThereAndTouchesNothingElse) {
    struct Case {
        blacklist::BlacklistRule rule;
        std::string app;     // of the capture to forget
        std::string domain;  // its site, or none
    };
    const Case cases[] = {{{"app", "mousepad"}, "Mousepad", ""}, {{"domain", "saltings.example"}, "chromium", "saltings.example"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.pattern);
        Store s;
        s.stamp("blacklist_cleanup_v", "1");  // the one-time pass is long done
        captured(s, "gone", c.app, "zanzibarquill", 3600, c.domain);
        // The same browser on another site, and another app.
        captured(s, "kept", c.domain.empty() ? "gedit" : "chromium", "marrowlantern", 7200, c.domain.empty() ? "" : "tide.example");
        // Built in, never asked about: stays.
        captured(s, "private", "chromium", "incognitoheron", 10800);
        s.exec("UPDATE snapshots SET window_title = 'Survey - Chromium (Incognito)' WHERE snapshot_id = 'private'");
        ASSERT_TRUE(search::vector::upsert(s.v, "gone", "budget report alpha beta gamma delta words"));
        ASSERT_TRUE(search::vector::upsert(s.v, "kept", "meetings report gamma delta alpha budget beta"));
        ASSERT_FALSE(tables_holding(s, "zanzibarquill").empty());
        ASSERT_EQ(s.v.key_of(search::vector::label_for_key("kept")), "kept");

        blacklist_cleanup::RunOptions o;
        auto upkeep = upkeep_of(s.v);
        o.vectors = upkeep.get();
        o.pause = 0ms;
        auto r = blacklist_cleanup::forget(*s.db, {c.rule}, o);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->snapshots, 1u);
        EXPECT_EQ(r->hours, 1u);
        EXPECT_EQ(r->events, 2u);  // its delta, and a copy made in its window
        EXPECT_EQ(r->time_ledger, 2u);
        EXPECT_EQ(tables_holding(s, "zanzibarquill"), std::vector<std::string>{});
        EXPECT_FALSE(s.v.key_of(search::vector::label_for_key("gone")));
        EXPECT_EQ(s.v.key_of(search::vector::label_for_key("kept")), "kept");
        for (const char* word : {"marrowlantern", "incognitoheron"}) {
            const auto where = tables_holding(s, word);
            for (const char* t : {"snapshots.content", "activity_events.content_excerpt", "time_ledger.title",
                                  "chronicle.summary_text", "salient_flags.text", "snapshots_fts"})
                EXPECT_NE(std::find(where.begin(), where.end(), t), where.end()) << word << " " << t;
        }
        EXPECT_FALSE(blacklist_cleanup::is_due(*s.db));
    }
}

// The route deletes only under a rule the user keeps on the list, and says
// what else it refuses, deleting nothing then.
TEST(BlacklistForgetRoute, DeletesUnderARuleOnTheListAndRefusesAnyOther) {
    Store s;
    captured(s, "gone", "Mousepad", "zanzibarquill", 3600);
    captured(s, "kept", "gedit", "marrowlantern", 7200);
    state::StateSettings st;
    st.blacklist = {{"app", "mousepad"}, {"domain", "saltings.example"}};
    server::RouteContext ctx;
    ctx.db = s.db;
    ctx.app = state::AppState::restore(st);
    BlockingPool pool(1);
    ctx.blocking = &pool;
    server::RouteTable table;
    ASSERT_TRUE(register_routes(table, [&s](const server::RouteContext&) { return upkeep_of(s.v); }).has_value());
    struct Refused {
        const char* body;
        const char* says;
    };
    const Refused refused[] = {
        {R"({"rules":[{"kind":"app","pattern":"gedit"}]})", "gedit is not on your ignore list"},
        {R"({"rules":[{"kind":"app","pattern":"Mousepad"},{"kind":"title_contains","pattern":"window"}]})",
         "window is not on your ignore list"},
        {R"({"rules":[]})", "no rule given"},
        {R"({"rules":"mousepad"})", "invalid body"},
    };
    for (const auto& c : refused) {
        auto r = tarnwick::testing::route_post(table, "/capture/blacklist/forget", c.body, ctx);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().client_status, 400) << c.body;
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM snapshots"), 2);
    auto done = tarnwick::testing::route_post(table, "/capture/blacklist/forget",
                                              R"({"rules":[{"kind":"app","pattern":"MOUSEPAD"}]})", ctx);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ((*done)["snapshots"], 1);
    EXPECT_EQ(tables_holding(s, "zanzibarquill"), std::vector<std::string>{});
    EXPECT_EQ(s.strings("SELECT snapshot_id FROM snapshots"), std::vector<std::string>{"kept"});
}

TEST(PrivacyJobs, WaitForTheModelThenRunOnceUnlessShutDown) {
    struct Case {
        bool vector_search;
        bool model;
        bool shutdown_first;
        bool runs;       // the passes ran (stamps written)
        bool refreshed;  // changed rows reached the vector index
    };
    const Case cases[] = {
        {true, true, false, true, true},
        {true, false, false, true, false},  // the model never loads: runs after the wait without vectors
        {false, true, false, true, false},  // vector search off: no wait, no vectors
        {true, false, true, false, false},  // shut-down during the wait: nothing runs
    };
    for (const auto& c : cases) {
        Store s;
        s.snapshot("leak", "code", "notes", "budget report password=hunter22 alpha beta");
        s.snapshot("ex", "slack", "general", "budget report alpha beta gamma delta words");
        ASSERT_TRUE(search::vector::upsert(s.v, "ex", "budget report alpha beta gamma delta words"));
        auto v = s.v;
        if (!c.model) {
            auto bare = search::vector::new_index();
            ASSERT_TRUE(bare.has_value());
            v = *bare;
        }
        BlockingPool pool(1);
        privacy::JobInputs in;
        in.db = s.db;
        in.vectors = upkeep_of(v);
        in.shutdown = shutdown::Shutdown::create();
        if (c.shutdown_first) in.shutdown->request();
        state::StateSettings st;
        st.blacklist = {{"app", "slack"}};
        in.state = state::AppState::restore(st);
        in.blocking = &pool;
        in.enable_vector_search = c.vector_search;
        in.timing = {1ms, 30ms, 5ms, 0ms, 0ms};
        boost::asio::io_context io;
        auto a = boost::asio::co_spawn(io, privacy::redact_backfill_task(in, s.dir / "identity.txt"),
                                       boost::asio::use_future);
        auto b = boost::asio::co_spawn(io, privacy::blacklist_cleanup_task(in), boost::asio::use_future);
        io.run();
        EXPECT_TRUE(a.get().has_value());
        EXPECT_TRUE(b.get().has_value());
        EXPECT_EQ(redact_backfill::is_due(*s.db), !c.runs);
        EXPECT_EQ(blacklist_cleanup::is_due(*s.db), !c.runs);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM snapshots WHERE snapshot_id = 'ex'"), c.runs ? 0 : 1);
        if (c.model) {
            // With the model, a refreshing pass adds the changed snapshot and
            // removes the deleted one.
            EXPECT_EQ(s.v.key_of(search::vector::label_for_key("leak")).has_value(), c.refreshed);
            EXPECT_EQ(s.v.key_of(search::vector::label_for_key("ex")).has_value(), !c.refreshed);
        }
    }
}

}  // namespace
}  // namespace tarnwick::privacy
