#include "daemon/db/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/log.h"
#include "core/desktop/app_version.h"
#include "daemon/db/checks.h"
#include "daemon/db/hooks.h"
#include "daemon/db/test_support.h"

namespace tarnwick::db {
namespace {

using testing::count;
using testing::exec;
using testing::strings;
using testing::TempDir;

// The final shape of every table, column names in file order.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
    static const std::map<std::string, std::vector<std::string>> t = {
        {"snapshots", {"snapshot_id", "content", "app", "window_title", "url", "domain", "captured_at", "last_seen_at",
                       "duration_s", "sighting_count", "schema_v", "focused_name", "focused_role", "focused_path",
                       "body", "body_v"}},
        {"working_memory", {"wm_id", "snapshot_id", "added_at", "relevance"}},
        {"activity_events", {"event_id", "snapshot_id", "app", "window_title", "url", "domain", "started_at",
                             "last_seen_at", "duration_s", "content_excerpt", "focused_name", "focused_role",
                             "focused_path"}},
        {"events", {"event_id", "ts", "kind", "app", "window_title", "snapshot_id", "added_chars", "removed_chars",
                    "delta_head", "send_text"}},
        {"recording_events", {"event_id", "session_started_at", "ts_ms", "kind", "button", "element_name",
                              "element_role", "element_path", "app", "window_title"}},
        {"index_entries", {"id", "topic", "entities", "domain", "snapshot_ids", "created_at", "last_updated_at"}},
        {"kg_entities", {"entity_id", "name", "entity_type", "first_seen", "last_seen"}},
        {"kg_relations", {"relation_id", "subject_id", "predicate", "object_id", "valid_from", "valid_to",
                          "source_snapshot_id"}},
        {"boilerplate_frags", {"surface", "kind", "key", "df", "updated_at"}},
        {"boilerplate_meta", {"surface", "fit_seq", "detector_v", "n_contexts", "n_frames", "fitted_at"}},
        {"chronicle", {"chronicle_id", "level", "period_key", "summary_text", "snapshot_ids", "child_ids",
                       "token_count", "generated_at", "model_used", "is_dirty"}},
        {"salient_flags", {"flag_id", "kind", "text", "snapshot_id", "period_key", "status", "created_at"}},
        {"wiki_pages", {"slug", "page_type", "title", "aliases", "summary", "body", "links", "snapshot_ids",
                        "mention_count", "first_seen", "last_seen", "is_dirty", "updated_at", "model_used",
                        "body_claims", "regen_failures", "regen_blocked_until", "regen_block_reason"}},
        {"wiki_facts", {"fact_id", "slug", "fact", "as_of", "source_snapshot_id", "created_at", "last_confirmed_at",
                        "invalid_at", "importance"}},
        {"wiki_embeddings", {"slug", "source_rev", "model", "vec"}},
        {"chat_turns", {"turn_id", "thread_id", "role", "content", "created_at", "consumed", "folded", "origin",
                        "wiki_fold_failures", "wiki_fold_parked_until", "wiki_fold_park_reason"}},
        {"chat_distill_log", {"snapshot_id", "distilled_at"}},
        {"nudges", {"nudge_id", "kind", "dedupe_key", "scheduled_for", "title", "body", "deep_link", "status",
                    "created_at", "sent_at", "seen_at", "dismissed_at", "meta_json"}},
        {"proactive_rules", {"rule_id", "label", "prompt", "schedule_kind", "days_of_week", "hour", "minute",
                             "interval_minutes", "timezone", "enabled", "created_at", "updated_at", "last_fired_at",
                             "fire_at"}},
        {"open_loops", {"loop_id", "summary", "source_kind", "project", "person", "due_at", "status", "confidence",
                        "first_seen_at", "last_seen_at", "last_nudged_at", "evidence_snapshot_ids",
                        "close_evidence_snapshot_ids", "dedupe_key", "kind", "evidence", "todo_id", "promise_json",
                        "state_revision", "explanation", "canonical_id", "state_updated_at", "confirmed_at"}},
        {"todos", {"todo_id", "text", "done", "source", "created_at", "completed_at"}},
        {"attention_queue", {"snapshot_id", "processed_at", "attempts"}},
        {"attention_items", {"item_id", "kind", "title", "participants", "summary", "evidence", "starts_at",
                             "ends_at", "status", "source_snapshot_id", "observed_at", "updated_at", "recurrence",
                             "event_kind", "wall_clock", "zone_offset_s", "zone_source", "calendars"}},
        {"workflows", {"workflow_id", "name", "excerpt", "apps", "frequency_label", "body_json", "status", "source",
                       "confidence", "detected_at_level", "first_detected_at", "last_detected_at", "generated_at",
                       "source_from", "source_to"}},
        {"time_ledger", {"hour_ts", "app", "domain", "title", "seconds"}},
        {"capture_progress", {"slot", "hour_ts", "app", "domain", "title", "snapshot_id", "seen_at", "seconds",
                              "activity_seconds", "sightings", "focused_name", "focused_role", "focused_path",
                              "text_base", "text_from", "text_keep", "text_middle", "text_skip", "text_span"}},
        {"time_rules", {"rule_id", "project", "app", "domain", "title_contains", "source", "created_at"}},
        {"inline_outputs", {"output_id", "app", "domain", "instruction", "output", "created_at", "verdict",
                            "verdict_score", "checked_at", "arm", "survival", "survival_checked_at", "mined_at",
                            "mode", "latency_total_ms", "latency_context_ms", "latency_llm_ms", "sent_text",
                            "sent_at", "sent_similarity", "sent_source", "verdict_v", "succession_key",
                            "superseded_at", "mine_attempts", "unpaired_checked_at", "length_hint_shown",
                            "send_grade", "sent_diff", "partner", "partner_slug"}},
        {"inline_impressions", {"output_id", "note_id", "rendered_at"}},
        {"inline_examples", {"example_id", "surface", "label", "text", "created_at", "retired_at"}},
        {"inline_template_feedback", {"feedback_id", "surface", "original_message", "instruction", "source",
                                      "source_output_id", "created_at", "rejected", "attempts"}},
        {"inline_rewrite_uses", {"app", "domain", "first_used_at", "last_used_at", "use_count"}},
        {"edit_hunks", {"surface", "hunk_key", "removed", "added", "output_id", "seen_at"}},
        {"style_notes", {"note_id", "source", "surface", "bullet", "updated_at", "kind", "origin", "origin_id", "spec",
                         "invalid_at", "corroborations", "impressions", "confirmations", "rejections",
                         "last_confirmed_at", "dormant_at", "dormant_reason"}},
        {"style_deleted", {"deleted_id", "source", "surface", "bullet", "deleted_at"}},
        {"personalization_style", {"edit_id", "original_source", "original_surface", "original_bullet", "note_json",
                                   "enabled", "revision"}},
        {"personalization_style_keys", {"edit_id", "source", "surface", "bullet"}},
        {"personalization_wiki", {"slug", "revision", "pinned", "corrections", "draft_body"}},
        {"personalization_wiki_history", {"history_id", "slug", "summary", "body", "corrections", "saved_at"}},
        {"meta", {"key", "value"}},
        {"usage_counters", {"day", "kind", "n"}},
    };
    return t;
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
    return strings(c, "SELECT name FROM pragma_table_info('" + table + "')");
}

// Every schema object with its SQL, for comparing two files.
std::map<std::string, std::string> schema_objects(Connection& c) {
    std::map<std::string, std::string> out;
    auto st = c.prepare("SELECT type || ':' || name, COALESCE(sql, '') FROM sqlite_master");
    while (*st->step()) out[*st->text(0)] = *st->text(1);
    return out;
}

Connection fresh(const std::filesystem::path& p) {
    auto c = Connection::open(p);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// The store's schema and the release version move together: a schema that
// moved without a release row of its own would give two builds a user can
// install the same version. Releases only grow, and never lower the schema.
TEST(Schema, EveryStoreSchemaHasARelease) {
    EXPECT_EQ(app_version::THIS_RELEASE.store_schema, schema::SCHEMA_VERSION)
        << "the schema moved: add a release row (a new version) to RELEASES in core/desktop/app_version.h";
    EXPECT_EQ(schema::migrations().size(), schema::SCHEMA_VERSION);
    std::optional<app_version::SemVer> before;
    std::uint32_t schema_before = 0;
    for (const auto& r : app_version::RELEASES) {
        SCOPED_TRACE(std::string(r.version));
        const auto v = app_version::parse(r.version);
        ASSERT_TRUE(v);
        if (before) EXPECT_LT(app_version::compare(*before, *v), 0) << "versions must grow";
        EXPECT_GE(r.store_schema, schema_before);
        before = v;
        schema_before = r.store_schema;
    }
    EXPECT_FALSE(app_version::older_than_store_notice(schema::SCHEMA_VERSION));
    const auto notice = app_version::older_than_store_notice(schema::SCHEMA_VERSION + 1);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(std::string(app_version::APP_VERSION)), std::string::npos) << *notice;
}

TEST(Schema, FreshFileReachesCurrentVersionWithEveryTableInItsFinalShape) {
    TempDir dir;
    auto c = fresh(dir / "tarnwick.db");
    std::vector<std::string> phases;
    Hooks hooks{.set_phase = [&](std::string_view ph, std::string_view d, std::optional<double>) {
        phases.push_back(std::string(ph) + " " + std::string(d));
    }};
    ASSERT_TRUE(schema::migrate(c, hooks).has_value());
    EXPECT_EQ(*schema::user_version(c), schema::SCHEMA_VERSION);
    ASSERT_EQ(phases.size(), schema::SCHEMA_VERSION);
    EXPECT_EQ(phases.front(), "migrating v0 \u2192 v1");
    EXPECT_EQ(phases.back(), "migrating v66 \u2192 v67");

    auto tables = strings(c,
                          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT "
                          "LIKE '%_fts%' ORDER BY name");
    std::vector<std::string> want;
    for (const auto& [name, cols] : expected_tables()) want.push_back(name);
    EXPECT_EQ(tables, want);
    for (const auto& [name, cols] : expected_tables()) EXPECT_EQ(columns(c, name), cols) << name;

    EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name"),
              (std::vector<std::string>{"chronicle_fts", "index_fts", "snapshots_fts", "wiki_facts_fts", "wiki_fts"}));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 15);
    EXPECT_EQ(strings(c, "SELECT value FROM meta WHERE key='min_reader_version'"), std::vector<std::string>{"1"});
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM meta WHERE key='time_interval_since'"), 1);
    EXPECT_EQ(strings(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(count(c, "PRAGMA synchronous"), 2);  // FULL, not step 0's NORMAL
}

TEST(Schema, ConstraintsOfTheFinalSchemaHold) {
    TempDir dir;
    auto c = fresh(dir / "t.db");
    ASSERT_TRUE(schema::migrate(c).has_value());
    exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
            "VALUES ('s1','x','a','w',1,1), ('s2','y','a','w',1,1)");
    struct Case {
        const char* name;
        const char* sql;
        bool ok;
    };
    const Case cases[] = {
        {"index topic with null domain", "INSERT INTO index_entries(topic, domain, created_at) VALUES ('t', NULL, 1)", true},
        {"same topic, empty domain collides with null",
         "INSERT INTO index_entries(topic, domain, created_at) VALUES ('t', '', 1)", false},
        {"week chronicle accepted",
         "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES ('c1','week','2025-W01','s',1)",
         true},
        {"second chronicle for level+period",
         "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES ('c2','week','2025-W01','s',1)",
         false},
        {"flag", "INSERT INTO salient_flags(kind, text, period_key, created_at) VALUES ('k','t','p',1)", true},
        {"same flag twice", "INSERT INTO salient_flags(kind, text, period_key, created_at) VALUES ('k','t','p',1)", false},
        {"nudge with key", "INSERT INTO nudges(nudge_id, kind, dedupe_key, scheduled_for, title, body, created_at) VALUES ('n1','k','d',1,'t','b',1)", true},
        {"nudge same key", "INSERT INTO nudges(nudge_id, kind, dedupe_key, scheduled_for, title, body, created_at) VALUES ('n2','k','d',1,'t','b',1)", false},
        {"nudges without key",
         "INSERT INTO nudges(nudge_id, kind, scheduled_for, title, body, created_at) VALUES ('n3','k',1,'t','b',1), ('n4','k',1,'t','b',1)",
         true},
        {"attention kind meeting",
         "INSERT INTO attention_items(item_id, kind, title, participants, summary, evidence, status, source_snapshot_id, observed_at, updated_at) VALUES ('a','meeting','t','p','s','e','active','s1',1,1)",
         false},
        {"attention status open",
         "INSERT INTO attention_items(item_id, kind, title, participants, summary, evidence, status, source_snapshot_id, observed_at, updated_at) VALUES ('a','email','t','p','s','e','open','s1',1,1)",
         false},
        {"promise for attention a1",
         "INSERT INTO open_loops(loop_id, summary, first_seen_at, last_seen_at, promise_json) VALUES ('l1','s',1,1,'{\"attention_id\":\"a1\"}')",
         true},
        {"second promise for a1",
         "INSERT INTO open_loops(loop_id, summary, first_seen_at, last_seen_at, promise_json) VALUES ('l2','s',1,1,'{\"attention_id\":\"a1\"}')",
         false},
        {"workflow", "INSERT INTO workflows(workflow_id, name, first_detected_at, last_detected_at, generated_at) VALUES ('w1','Deploy',1,1,1)", true},
        {"workflow name differing in case",
         "INSERT INTO workflows(workflow_id, name, first_detected_at, last_detected_at, generated_at) VALUES ('w2','DEPLOY',1,1,1)",
         false},
        {"edit feedback", "INSERT INTO inline_template_feedback(surface, original_message, instruction, source, created_at) VALUES ('s','m','i','edit',1)", true},
        {"edit feedback again", "INSERT INTO inline_template_feedback(surface, original_message, instruction, source, created_at) VALUES ('s','m','i','edit',1)", false},
        {"clear and repress for one output",
         "INSERT INTO inline_template_feedback(surface, original_message, instruction, source, source_output_id, created_at) VALUES ('s','m','i','clear',7,1), ('s','m','i','repress',7,1)",
         true},
        {"second clear for one output",
         "INSERT INTO inline_template_feedback(surface, original_message, instruction, source, source_output_id, created_at) VALUES ('s','m2','i','clear',7,1)",
         false},
        {"working memory ref", "INSERT INTO working_memory(snapshot_id, added_at) VALUES ('s1', 1)", true},
        {"delete referenced snapshot", "DELETE FROM snapshots WHERE snapshot_id = 's1'", false},
    };
    for (const auto& k : cases) {
        auto r = c.exec(k.sql);
        EXPECT_EQ(r.has_value(), k.ok) << k.name << (r ? "" : ": " + r.error().to_string());
    }
    // Cascades: activity and attention rows go with their snapshot.
    exec(c, "INSERT INTO activity_events(snapshot_id, app, window_title, started_at, last_seen_at) VALUES ('s2','a','w',1,1)");
    exec(c, "INSERT INTO attention_queue(snapshot_id) VALUES ('s2')");
    exec(c, "DELETE FROM snapshots WHERE snapshot_id = 's2'");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM activity_events"), 0);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM attention_queue"), 0);
}

TEST(Schema, FullTextTriggersFollowTheirTables) {
    TempDir dir;
    auto c = fresh(dir / "t.db");
    ASSERT_TRUE(schema::migrate(c).has_value());
    exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
            "VALUES ('s1','quarterly report draft','slack','general',1,1)");
    auto hits = [&](const std::string& q) {
        return count(c, "SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH '" + q + "'");
    };
    EXPECT_EQ(hits("quarterly"), 1);
    // A sighting update leaves the index alone; an app change re-indexes.
    exec(c, "UPDATE snapshots SET last_seen_at = 5, duration_s = 3 WHERE snapshot_id='s1'");
    EXPECT_EQ(hits("slack"), 1);
    exec(c, "UPDATE snapshots SET app = 'teams' WHERE snapshot_id='s1'");
    EXPECT_EQ(hits("slack"), 0);
    EXPECT_EQ(hits("teams"), 1);
    exec(c, "INSERT INTO wiki_facts(slug, fact, created_at, last_confirmed_at) VALUES ('p','likes espresso',1,1)");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM wiki_facts_fts WHERE wiki_facts_fts MATCH 'espresso'"), 1);
    exec(c, "DELETE FROM wiki_facts");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM wiki_facts_fts WHERE wiki_facts_fts MATCH 'espresso'"), 0);
    for (const char* t : {"snapshots_fts", "index_fts", "wiki_fts", "chronicle_fts", "wiki_facts_fts"})
        EXPECT_EQ(*fts_integrity_check(c, t), true) << t;
}

// Builds a file at version n (steps 0..n-1 exactly as the runner applies
// them), with a few rows that every later step must carry forward.
Connection at_version(const std::filesystem::path& p, std::uint32_t n) {
    auto c = fresh(p);
    EXPECT_TRUE(schema::apply_steps(c, 0, n).has_value());
    return c;
}

TEST(Schema, OldFilesUpgradeStepByStepToTheSameSchemaKeepingTheirRows) {
    TempDir dir;
    auto ref = fresh(dir / "fresh.db");
    ASSERT_TRUE(schema::migrate(ref).has_value());
    auto want = schema_objects(ref);
    for (std::uint32_t n : {1u, 5u, 8u, 18u, 25u, 29u, 40u, 44u, 57u, 61u, 62u, 64u}) {
        SCOPED_TRACE("from version " + std::to_string(n));
        auto path = dir / ("v" + std::to_string(n) + ".db");
        {
            auto c = at_version(path, n);
            exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at, duration_s) "
                    "VALUES ('s1','hello world','Code.exe ','w',7200,7300,12.5)");
            if (n >= 2) exec(c, "INSERT INTO workflows(workflow_id, name, first_detected_at, last_detected_at, generated_at) VALUES ('w','n',1,1,1)");
        }
        auto c = fresh(path);
        ASSERT_TRUE(schema::migrate(c).has_value());
        EXPECT_EQ(*schema::user_version(c), schema::SCHEMA_VERSION);
        auto got = schema_objects(c);
        // chronicle was rebuilt by step 1 in every file, so SQL texts match;
        // a column added by ALTER shows in the table's SQL the same way.
        for (const auto& [k, v] : want) {
            ASSERT_TRUE(got.count(k)) << k;
        }
        EXPECT_EQ(got.size(), want.size());
        for (const auto& [name, cols] : expected_tables()) EXPECT_EQ(columns(c, name), cols) << name;
        // The row survived and was normalised / indexed by the later steps.
        std::string app = n <= 5 ? "code" : "Code.exe ";
        EXPECT_EQ(strings(c, "SELECT app FROM snapshots"), std::vector<std::string>{app});
        EXPECT_EQ(count(c, "SELECT COUNT(*) FROM snapshots_fts WHERE snapshots_fts MATCH 'hello'"), 1);
        if (n <= 16) {
            EXPECT_EQ(count(c, "SELECT CAST(seconds*10 AS INTEGER) FROM time_ledger WHERE hour_ts = 7200"), 125);
        }
        if (n >= 2) {
            EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workflows"), 1);
        }
        c.close();
        // No copy of the old file is left behind: it would keep rows the
        // user removes later.
        EXPECT_FALSE(std::filesystem::exists(dir / "backups")) << n;
    }
}

TEST(Schema, StepsRewriteOldRowsAsDescribed) {
    TempDir dir;
    // Step 29 on two rewrite-use rows whose cleaned keys would collide: the
    // marked row stays as it was.
    auto c = at_version(dir / "a.db", 29);
    exec(c, "INSERT INTO inline_rewrite_uses(app, domain, first_used_at, last_used_at) VALUES ('slack','',1,1)");
    exec(c, "INSERT INTO inline_rewrite_uses(app, domain, first_used_at, last_used_at) VALUES ('slack' || char(8206),'',1,1)");
    exec(c, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
            "VALUES ('s', 'c', char(8234) || 'chrome ', ' ' || char(8297) || 'Inbox', 1, 1)");
    ASSERT_TRUE(schema::apply_steps(c, 29, 30).has_value());
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM inline_rewrite_uses WHERE app = 'slack' || char(8206)"), 1);
    EXPECT_EQ(strings(c, "SELECT app || '|' || window_title FROM snapshots"), std::vector<std::string>{"chrome|Inbox"});

    // Step 1 keeps every chronicle row; afterwards a week row is accepted.
    auto d = at_version(dir / "b.db", 1);
    exec(d, "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES ('1','day','2024-01-01','x',1), ('2','decade','202','y',1)");
    EXPECT_FALSE(d.exec("INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES ('3','week','2024-W01','z',1)").has_value());
    ASSERT_TRUE(schema::apply_steps(d, 1, 2).has_value());
    EXPECT_EQ(count(d, "SELECT COUNT(*) FROM chronicle"), 2);
    exec(d, "INSERT INTO chronicle(chronicle_id, level, period_key, summary_text, generated_at) VALUES ('3','week','2024-W01','z',1)");

    // Step 44 dismisses pending follow-ups and requeues only recent commitments.
    auto e = at_version(dir / "c.db", 44);
    exec(e, "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES ('new','c','a','w',1,1), ('old','c','a','w',1,1)");
    exec(e, "INSERT INTO attention_queue(snapshot_id, processed_at, attempts) VALUES ('new', 5, 2), ('old', 5, 2)");
    exec(e, "INSERT INTO attention_items(item_id, kind, title, participants, summary, evidence, status, source_snapshot_id, observed_at, updated_at) VALUES "
            "('i1','commitment','t','p','s','e','active','new', CAST(strftime('%s','now') AS INTEGER) - 3600, 1), "
            "('i2','commitment','t','p','s','e','active','old', CAST(strftime('%s','now') AS INTEGER) - 3*86400, 1)");
    exec(e, "INSERT INTO nudges(nudge_id, kind, scheduled_for, title, body, created_at, status) VALUES "
            "('n1','commitment_followup',1,'t','b',1,'ready'), ('n2','commitment_followup',1,'t','b',1,'seen'), ('n3','other',1,'t','b',1,'pending')");
    ASSERT_TRUE(schema::apply_steps(e, 44, 45).has_value());
    EXPECT_EQ(strings(e, "SELECT snapshot_id || ':' || COALESCE(processed_at, 'null') || ':' || attempts FROM attention_queue ORDER BY 1"),
              (std::vector<std::string>{"new:null:0", "old:5:2"}));
    EXPECT_EQ(strings(e, "SELECT status FROM nudges ORDER BY nudge_id"), (std::vector<std::string>{"dismissed", "seen", "pending"}));
}

TEST(Schema, AFileWithRePressRowsFindsASurfacesNewestThroughAnIndexAfterTheUpgrade) {
    TempDir dir;
    auto c = at_version(dir / "r.db", 64);
    exec(c, "INSERT INTO inline_template_feedback(surface, original_message, instruction, source, source_output_id, "
            "created_at, rejected) VALUES ('slack','first','','repress',1,10,0), ('slack','second','','repress',2,30,1), "
            "('mail','third','','repress',3,20,0), ('slack','fourth','shorter','edit',NULL,40,NULL)");
    const char* newest = "SELECT original_message, feedback_id FROM inline_template_feedback WHERE source = 'repress' "
                         "AND surface = 'slack' ORDER BY created_at DESC, feedback_id DESC LIMIT 200";
    ASSERT_TRUE(schema::apply_steps(c, 64, 65).has_value());
    EXPECT_EQ(strings(c, "SELECT feedback_id || '|' || surface || '|' || original_message || '|' || source || '|' || "
                         "created_at || '|' || COALESCE(rejected, 'null') FROM inline_template_feedback ORDER BY 1"),
              (std::vector<std::string>{"1|slack|first|repress|10|0", "2|slack|second|repress|30|1",
                                        "3|mail|third|repress|20|0", "4|slack|fourth|edit|40|null"}));
    EXPECT_EQ(strings(c, newest), (std::vector<std::string>{"second", "first"}));
    // Walked in order from the index: no scan of every re-press row, no sort.
    std::vector<std::string> plan;
    auto st = c.prepare(std::string("EXPLAIN QUERY PLAN ") + newest);
    ASSERT_TRUE(st.has_value());
    while (*st->step()) plan.push_back(*st->text(3));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_NE(plan[0].find("USING INDEX idx_template_feedback_repress_surface"), std::string::npos) << plan[0];
}

TEST(Schema, AFailingStepRollsBackAndTheNextRunResumesThere) {
    TempDir dir;
    auto path = dir / "t.db";
    {
        auto c = at_version(path, 44);
        // Two loops claiming one attention item make step 44's unique index fail.
        exec(c, "INSERT INTO open_loops(loop_id, summary, first_seen_at, last_seen_at) VALUES ('a','s',1,1), ('b','s',1,1)");
        exec(c, "ALTER TABLE open_loops ADD COLUMN promise_json TEXT");
        exec(c, "UPDATE open_loops SET promise_json = '{\"attention_id\":\"x\"}'");
    }
    auto c = fresh(path);
    auto r = schema::migrate(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("Migration v44 \u2192 v45 failed: "), std::string::npos) << r.error().message();
    EXPECT_EQ(*schema::user_version(c), 44u);
    EXPECT_FALSE(*schema::column_exists(c, "open_loops", "state_revision"));  // rolled back
    exec(c, "DELETE FROM open_loops WHERE loop_id = 'b'");
    // promise_json exists already (added above): the re-run skips that line.
    ASSERT_TRUE(schema::migrate(c).has_value());
    EXPECT_EQ(*schema::user_version(c), schema::SCHEMA_VERSION);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM open_loops"), 1);
}

TEST(Schema, NewerFilesRunForwardCompatiblyUnlessTheyRequireANewerReader) {
    struct Case {
        const char* name;
        const char* min_reader;  // nullptr: no meta table
        bool ok;
    };
    const Case cases[] = {{"no meta", nullptr, true}, {"67", "67", true},     {"not a number", "soon", true},
                          {"empty", "", true},         {"padded", " 12 ", true}, {"68", "68", false}};
    for (const auto& k : cases) {
        TempDir dir;
        auto c = fresh(dir / "t.db");
        ASSERT_TRUE(schema::migrate(c).has_value());
        if (!k.min_reader)
            exec(c, "DROP TABLE meta");
        else
            exec(c, std::string("UPDATE meta SET value = '") + k.min_reader + "' WHERE key = 'min_reader_version'");
        exec(c, "PRAGMA user_version = 70");
        exec(c, "ALTER TABLE snapshots ADD COLUMN from_the_future TEXT");
        exec(c, "ALTER TABLE events DROP COLUMN send_text");  // repaired even in this mode
        auto r = schema::migrate(c);
        EXPECT_EQ(r.has_value(), k.ok) << k.name;
        EXPECT_EQ(*schema::user_version(c), 70u) << k.name;
        if (k.ok) {
            EXPECT_TRUE(*schema::column_exists(c, "events", "send_text")) << k.name;
        } else {
            EXPECT_EQ(r.error().message(),
                      "Database schema version 70 requires a Tarnwick build with schema support >= 68 (this binary "
                      "supports 67). Please upgrade tarnwick.");
        }
    }
}

TEST(Schema, RepairPassAddsMissingColumnsAndSkipsMissingTables) {
    TempDir dir;
    auto c = fresh(dir / "t.db");
    ASSERT_TRUE(schema::migrate(c).has_value());
    exec(c, "ALTER TABLE inline_outputs DROP COLUMN length_hint_shown");
    exec(c, "DROP INDEX idx_inline_outputs_succession");
    exec(c, "DROP TABLE open_loops");
    exec(c, "DROP TABLE wiki_embeddings");
    exec(c, "DROP TABLE inline_template_feedback");
    ASSERT_TRUE(schema::migrate(c).has_value());
    EXPECT_TRUE(*schema::column_exists(c, "inline_outputs", "length_hint_shown"));
    EXPECT_FALSE(*schema::table_exists(c, "open_loops"));
    EXPECT_TRUE(*schema::table_exists(c, "wiki_embeddings"));
    EXPECT_TRUE(*schema::table_exists(c, "inline_template_feedback"));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_inline_outputs_succession'"), 1);
    // Column names compare exactly.
    EXPECT_FALSE(*schema::column_exists(c, "inline_outputs", "Length_Hint_Shown"));
}

TEST(Schema, StepFilterDropsPragmasAndColumnsThatExist) {
    TempDir dir;
    auto c = at_version(dir / "t.db", 40);
    exec(c, "ALTER TABLE inline_outputs ADD COLUMN unpaired_checked_at INTEGER");
    auto body = schema::filter_step(c, "PRAGMA foo = 1;\r\n  pragma bar;\nALTER TABLE inline_outputs ADD COLUMN unpaired_checked_at INTEGER;\n"
                                       "alter table inline_outputs add column length_hint_shown INTEGER;;\nSELECT 1;");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "alter table inline_outputs add column length_hint_shown INTEGER;;\nSELECT 1;");
    ASSERT_TRUE(schema::migrate(c).has_value());
    EXPECT_TRUE(*schema::column_exists(c, "inline_outputs", "length_hint_shown"));
}

// Copies of the store left in "backups" by earlier versions go at the next
// start, newest first; files that are no database copies stay.
TEST(Schema, EveryDatabaseCopyInTheBackupsFolderIsDeletedAtStart) {
    TempDir dir;
    auto c = at_version(dir / "a.db", schema::SCHEMA_VERSION);
    auto b = dir / "backups";
    std::filesystem::create_directories(b);
    const auto now = std::chrono::file_clock::now();
    auto make = [&](const std::string& name, int age_days) {
        std::ofstream(b / name) << "x";
        std::filesystem::last_write_time(b / name, now - std::chrono::days(age_days));
    };
    make("a.DB", 1);
    make("b.db", 40);
    make("c.sqlite", 400);
    make(".db", 400);
    std::vector<std::string> pruned;
    const auto id = log::add_event_observer(log::Level::info, [&](log::Level, std::string_view, std::string_view m) {
        constexpr std::string_view kPruned = "pruned old pre-migration backup path=";
        if (m.starts_with(kPruned)) pruned.push_back(std::filesystem::path(m.substr(kPruned.size())).filename().string());
    });
    const auto migrated = schema::migrate(c);
    log::remove_event_observer(id);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().to_string();
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(b)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".db", "c.sqlite"}));
    EXPECT_EQ(pruned, (std::vector<std::string>{"a.DB", "b.db"}));
}

}  // namespace
}  // namespace tarnwick::db
