// The ordered schema steps. Step i takes a file from version i to i+1. A
// step is only ever appended, never edited: files in the field were built by
// these exact texts. Every statement the runner may skip (a PRAGMA, or an
// ALTER TABLE ... ADD COLUMN) stands alone on its line.
#include <string>
#include <vector>

#include "daemon/db/schema.h"

namespace tarnwick::db::schema {

namespace {

// Step 29: remove direction-control marks from names and trim the spaces
// they may have hidden. Only rows that contain one of the marks change, and
// a row whose cleaned key would collide with another row stays as it was.
std::string direction_mark_step() {
    static const int marks[] = {0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    struct T {
        const char* table;
        std::vector<const char*> cols;
    };
    const T tables[] = {
        {"snapshots", {"app", "window_title", "domain"}},
        {"events", {"app", "window_title"}},
        {"activity_events", {"app", "window_title", "domain"}},
        {"recording_events", {"app", "window_title"}},
        {"inline_outputs", {"app", "domain"}},
        {"inline_rewrite_uses", {"app", "domain"}},
        {"time_ledger", {"app", "domain", "title"}},
        {"index_entries", {"topic", "domain"}},
    };
    std::string out;
    for (const auto& t : tables) {
        std::string sets, where;
        for (const char* c : t.cols) {
            std::string expr = c;
            for (int m : marks) {
                expr = "replace(" + expr + ", char(" + std::to_string(m) + "), '')";
                if (!where.empty()) where += " OR ";
                where += "instr(" + std::string(c) + ", char(" + std::to_string(m) + ")) > 0";
            }
            if (!sets.empty()) sets += ", ";
            sets += std::string(c) + " = trim(" + expr + ")";
        }
        out += "UPDATE OR IGNORE " + std::string(t.table) + " SET " + sets + " WHERE " + where + ";\n";
    }
    return out;
}

std::vector<std::string> build() {
    std::vector<std::string> m;
    // 0
    m.push_back(R"SQL(PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
PRAGMA temp_store = MEMORY;
CREATE TABLE IF NOT EXISTS snapshots (
    snapshot_id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    app TEXT NOT NULL,
    window_title TEXT NOT NULL,
    url TEXT,
    domain TEXT,
    captured_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    duration_s REAL NOT NULL DEFAULT 0,
    sighting_count INTEGER NOT NULL DEFAULT 1,
    schema_v INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_snap_captured ON snapshots(captured_at);
CREATE INDEX IF NOT EXISTS idx_snap_domain ON snapshots(domain);
CREATE INDEX IF NOT EXISTS idx_snap_app ON snapshots(app);
CREATE VIRTUAL TABLE IF NOT EXISTS snapshots_fts USING fts5(
    content, app, window_title, domain,
    content='snapshots', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS snapshots_ai AFTER INSERT ON snapshots BEGIN
    INSERT INTO snapshots_fts(rowid, content, app, window_title, domain)
    VALUES (new.rowid, new.content, new.app, new.window_title, new.domain);
END;
CREATE TRIGGER IF NOT EXISTS snapshots_au AFTER UPDATE ON snapshots BEGIN
    INSERT INTO snapshots_fts(snapshots_fts, rowid, content, app, window_title, domain)
    VALUES ('delete', old.rowid, old.content, old.app, old.window_title, old.domain);
    INSERT INTO snapshots_fts(rowid, content, app, window_title, domain)
    VALUES (new.rowid, new.content, new.app, new.window_title, new.domain);
END;
CREATE TABLE IF NOT EXISTS working_memory (
    wm_id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL REFERENCES snapshots(snapshot_id),
    added_at INTEGER NOT NULL,
    relevance REAL NOT NULL DEFAULT 1.0
);
CREATE INDEX IF NOT EXISTS idx_wm_added_at ON working_memory(added_at);
CREATE INDEX IF NOT EXISTS idx_wm_relevance ON working_memory(relevance DESC);
CREATE TABLE IF NOT EXISTS chronicle (
    chronicle_id TEXT PRIMARY KEY,
    level TEXT NOT NULL CHECK (level IN ('hour', 'day', 'month', 'year', 'decade')),
    period_key TEXT NOT NULL,
    summary_text TEXT NOT NULL,
    snapshot_ids TEXT NOT NULL DEFAULT '[]',
    child_ids TEXT NOT NULL DEFAULT '[]',
    token_count INTEGER,
    generated_at INTEGER NOT NULL,
    model_used TEXT,
    is_dirty INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_chron_level_period ON chronicle(level, period_key);
CREATE INDEX IF NOT EXISTS idx_chron_level ON chronicle(level);
CREATE TABLE IF NOT EXISTS index_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    entities TEXT,
    domain TEXT,
    snapshot_ids TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_idx_domain ON index_entries(domain);
CREATE VIRTUAL TABLE IF NOT EXISTS index_fts USING fts5(
    topic, entities, domain,
    content='index_entries', content_rowid='id'
);
CREATE TABLE IF NOT EXISTS kg_entities (
    entity_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_kg_name_type ON kg_entities(name, entity_type);
CREATE TABLE IF NOT EXISTS kg_relations (
    relation_id TEXT PRIMARY KEY,
    subject_id TEXT NOT NULL REFERENCES kg_entities(entity_id),
    predicate TEXT NOT NULL,
    object_id TEXT NOT NULL REFERENCES kg_entities(entity_id),
    valid_from INTEGER NOT NULL,
    valid_to INTEGER,
    source_snapshot_id TEXT REFERENCES snapshots(snapshot_id)
);
CREATE INDEX IF NOT EXISTS idx_kg_subj ON kg_relations(subject_id);
CREATE INDEX IF NOT EXISTS idx_kg_pred ON kg_relations(predicate);
)SQL");
    // 1
    m.push_back(R"SQL(CREATE TABLE chronicle_new (
    chronicle_id TEXT PRIMARY KEY,
    level TEXT NOT NULL,
    period_key TEXT NOT NULL,
    summary_text TEXT NOT NULL,
    snapshot_ids TEXT NOT NULL DEFAULT '[]',
    child_ids TEXT NOT NULL DEFAULT '[]',
    token_count INTEGER,
    generated_at INTEGER NOT NULL,
    model_used TEXT,
    is_dirty INTEGER NOT NULL DEFAULT 0
);
INSERT INTO chronicle_new SELECT * FROM chronicle;
DROP TABLE chronicle;
ALTER TABLE chronicle_new RENAME TO chronicle;
CREATE UNIQUE INDEX IF NOT EXISTS idx_chron_level_period ON chronicle(level, period_key);
CREATE INDEX IF NOT EXISTS idx_chron_level ON chronicle(level);
)SQL");
    // 2
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS workflows (
    workflow_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    excerpt TEXT NOT NULL DEFAULT '',
    apps TEXT NOT NULL DEFAULT '[]',
    frequency_label TEXT NOT NULL DEFAULT '',
    body_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'proposed',
    source TEXT NOT NULL DEFAULT 'detected',
    confidence REAL NOT NULL DEFAULT 0.5,
    detected_at_level TEXT NOT NULL DEFAULT 'day',
    first_detected_at INTEGER NOT NULL,
    last_detected_at INTEGER NOT NULL,
    generated_at INTEGER NOT NULL,
    source_from TEXT,
    source_to TEXT
);
CREATE INDEX IF NOT EXISTS idx_wf_status ON workflows(status);
CREATE INDEX IF NOT EXISTS idx_wf_last_seen ON workflows(last_detected_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_wf_name_lower ON workflows(lower(name));
)SQL");
    // 3
    m.push_back(R"SQL(INSERT INTO snapshots_fts(snapshots_fts) VALUES('rebuild');
INSERT INTO index_fts(index_fts) VALUES('rebuild');
)SQL");
    // 4
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS nudges (
    nudge_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    dedupe_key TEXT,
    scheduled_for INTEGER NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    deep_link TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    sent_at INTEGER,
    seen_at INTEGER,
    dismissed_at INTEGER,
    meta_json TEXT NOT NULL DEFAULT '{}'
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_nudges_dedupe ON nudges(dedupe_key) WHERE dedupe_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_nudges_status ON nudges(status);
CREATE INDEX IF NOT EXISTS idx_nudges_scheduled ON nudges(scheduled_for);
)SQL");
    // 5
    m.push_back(R"SQL(UPDATE snapshots SET app = lower(CASE
        WHEN lower(rtrim(app)) LIKE '%.exe' OR lower(rtrim(app)) LIKE '%.app'
        THEN substr(rtrim(app), 1, length(rtrim(app)) - 4)
        ELSE trim(app) END)
WHERE app != lower(CASE
        WHEN lower(rtrim(app)) LIKE '%.exe' OR lower(rtrim(app)) LIKE '%.app'
        THEN substr(rtrim(app), 1, length(rtrim(app)) - 4)
        ELSE trim(app) END);
)SQL");
    // 6
    m.push_back(R"SQL(ALTER TABLE snapshots ADD COLUMN focused_name TEXT;
ALTER TABLE snapshots ADD COLUMN focused_role TEXT;
ALTER TABLE snapshots ADD COLUMN focused_path TEXT;
)SQL");
    // 7
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS recording_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_started_at INTEGER NOT NULL,
    ts_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    button TEXT,
    element_name TEXT,
    element_role TEXT,
    element_path TEXT,
    app TEXT,
    window_title TEXT
);
CREATE INDEX IF NOT EXISTS idx_recev_session ON recording_events(session_started_at, ts_ms);
)SQL");
    // 8
    m.push_back(R"SQL(DROP TABLE IF EXISTS index_fts;
DROP TABLE IF EXISTS index_entries;
CREATE TABLE index_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    entities TEXT,
    domain TEXT,
    snapshot_ids TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    last_updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX idx_idx_entries_topic_domain ON index_entries(topic, COALESCE(domain, ''));
CREATE INDEX idx_idx_entries_domain ON index_entries(domain);
CREATE VIRTUAL TABLE index_fts USING fts5(
    topic, entities, domain,
    content='index_entries', content_rowid='id'
);
CREATE TRIGGER index_entries_ai AFTER INSERT ON index_entries BEGIN
    INSERT INTO index_fts(rowid, topic, entities, domain)
    VALUES (new.id, new.topic, new.entities, new.domain);
END;
CREATE TRIGGER index_entries_au AFTER UPDATE ON index_entries BEGIN
    INSERT INTO index_fts(index_fts, rowid, topic, entities, domain)
    VALUES ('delete', old.id, old.topic, old.entities, old.domain);
    INSERT INTO index_fts(rowid, topic, entities, domain)
    VALUES (new.id, new.topic, new.entities, new.domain);
END;
CREATE TRIGGER index_entries_ad AFTER DELETE ON index_entries BEGIN
    INSERT INTO index_fts(index_fts, rowid, topic, entities, domain)
    VALUES ('delete', old.id, old.topic, old.entities, old.domain);
END;
)SQL");
    // 9
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS activity_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL REFERENCES snapshots(snapshot_id) ON DELETE CASCADE,
    app TEXT NOT NULL,
    window_title TEXT NOT NULL,
    url TEXT,
    domain TEXT,
    started_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    duration_s REAL NOT NULL DEFAULT 0,
    content_excerpt TEXT NOT NULL DEFAULT '',
    focused_name TEXT,
    focused_role TEXT,
    focused_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_activity_last_seen ON activity_events(last_seen_at DESC);
CREATE INDEX IF NOT EXISTS idx_activity_snapshot ON activity_events(snapshot_id, event_id DESC);
)SQL");
    // 10
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS proactive_rules (
    rule_id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    prompt TEXT NOT NULL,
    schedule_kind TEXT NOT NULL DEFAULT 'daily',
    days_of_week TEXT NOT NULL DEFAULT '',
    hour INTEGER NOT NULL DEFAULT 9,
    minute INTEGER NOT NULL DEFAULT 0,
    interval_minutes INTEGER NOT NULL DEFAULT 0,
    timezone TEXT NOT NULL DEFAULT 'local',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_fired_at INTEGER,
    fire_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_prules_enabled ON proactive_rules(enabled);
)SQL");
    // 11
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS inline_rewrite_uses (
    app TEXT NOT NULL,
    domain TEXT NOT NULL DEFAULT '',
    first_used_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL,
    use_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (app, domain)
);
)SQL");
    // 12
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS wiki_pages (
    slug TEXT PRIMARY KEY,
    page_type TEXT NOT NULL,
    title TEXT NOT NULL,
    aliases TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    links TEXT NOT NULL DEFAULT '[]',
    snapshot_ids TEXT NOT NULL DEFAULT '[]',
    mention_count INTEGER NOT NULL DEFAULT 0,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    is_dirty INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    model_used TEXT
);
CREATE INDEX IF NOT EXISTS idx_wiki_type ON wiki_pages(page_type);
CREATE INDEX IF NOT EXISTS idx_wiki_dirty ON wiki_pages(is_dirty);
CREATE INDEX IF NOT EXISTS idx_wiki_last_seen ON wiki_pages(last_seen DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS wiki_fts USING fts5(
    title, aliases, summary, body,
    content='wiki_pages', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS wiki_pages_ai AFTER INSERT ON wiki_pages BEGIN
    INSERT INTO wiki_fts(rowid, title, aliases, summary, body)
    VALUES (new.rowid, new.title, new.aliases, new.summary, new.body);
END;
CREATE TRIGGER IF NOT EXISTS wiki_pages_au AFTER UPDATE ON wiki_pages BEGIN
    INSERT INTO wiki_fts(wiki_fts, rowid, title, aliases, summary, body)
    VALUES ('delete', old.rowid, old.title, old.aliases, old.summary, old.body);
    INSERT INTO wiki_fts(rowid, title, aliases, summary, body)
    VALUES (new.rowid, new.title, new.aliases, new.summary, new.body);
END;
CREATE TRIGGER IF NOT EXISTS wiki_pages_ad AFTER DELETE ON wiki_pages BEGIN
    INSERT INTO wiki_fts(wiki_fts, rowid, title, aliases, summary, body)
    VALUES ('delete', old.rowid, old.title, old.aliases, old.summary, old.body);
END;
)SQL");
    // 13
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS salient_flags (
    flag_id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    text TEXT NOT NULL,
    snapshot_id TEXT,
    period_key TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_flags_kind_status ON salient_flags(kind, status);
CREATE INDEX IF NOT EXISTS idx_flags_created ON salient_flags(created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_flags_dedupe ON salient_flags(period_key, kind, text);
)SQL");
    // 14
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS chat_turns (
    turn_id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id TEXT,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    consumed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_chat_turns_unconsumed ON chat_turns(consumed, created_at);
CREATE INDEX IF NOT EXISTS idx_chat_turns_created ON chat_turns(created_at DESC);
)SQL");
    // 15
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS inline_outputs (
    output_id INTEGER PRIMARY KEY AUTOINCREMENT,
    app TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    instruction TEXT NOT NULL DEFAULT '',
    output TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_inline_outputs_created ON inline_outputs(created_at DESC);
)SQL");
    // 16
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS time_ledger (
    hour_ts INTEGER NOT NULL,
    app TEXT NOT NULL,
    domain TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    seconds REAL NOT NULL DEFAULT 0,
    PRIMARY KEY (hour_ts, app, domain, title)
);
CREATE INDEX IF NOT EXISTS idx_time_ledger_hour ON time_ledger(hour_ts);
CREATE TABLE IF NOT EXISTS time_rules (
    rule_id INTEGER PRIMARY KEY AUTOINCREMENT,
    project TEXT NOT NULL,
    app TEXT,
    domain TEXT,
    title_contains TEXT,
    source TEXT NOT NULL DEFAULT 'user',
    created_at INTEGER NOT NULL
);
INSERT INTO time_ledger (hour_ts, app, domain, title, seconds)
SELECT (captured_at / 3600) * 3600, app, COALESCE(domain, ''), substr(window_title, 1, 160), SUM(duration_s)
FROM snapshots
WHERE duration_s > 0
GROUP BY (captured_at / 3600) * 3600, app, COALESCE(domain, ''), substr(window_title, 1, 160);
)SQL");
    // 17
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS style_notes (
    note_id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    surface TEXT NOT NULL,
    bullet TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_style_notes_source_surface ON style_notes(source, surface);
)SQL");
    // 18
    m.push_back(R"SQL(CREATE VIRTUAL TABLE IF NOT EXISTS chronicle_fts USING fts5(
    summary_text, period_key, level,
    content='chronicle', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS chronicle_ai AFTER INSERT ON chronicle BEGIN
    INSERT INTO chronicle_fts(rowid, summary_text, period_key, level)
    VALUES (new.rowid, new.summary_text, new.period_key, new.level);
END;
CREATE TRIGGER IF NOT EXISTS chronicle_au AFTER UPDATE ON chronicle BEGIN
    INSERT INTO chronicle_fts(chronicle_fts, rowid, summary_text, period_key, level)
    VALUES ('delete', old.rowid, old.summary_text, old.period_key, old.level);
    INSERT INTO chronicle_fts(rowid, summary_text, period_key, level)
    VALUES (new.rowid, new.summary_text, new.period_key, new.level);
END;
CREATE TRIGGER IF NOT EXISTS chronicle_ad AFTER DELETE ON chronicle BEGIN
    INSERT INTO chronicle_fts(chronicle_fts, rowid, summary_text, period_key, level)
    VALUES ('delete', old.rowid, old.summary_text, old.period_key, old.level);
END;
INSERT INTO chronicle_fts(chronicle_fts) VALUES('rebuild');
)SQL");
    // 19
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS wiki_facts (
    fact_id INTEGER PRIMARY KEY AUTOINCREMENT,
    slug TEXT NOT NULL,
    fact TEXT NOT NULL,
    as_of TEXT,
    source_snapshot_id TEXT,
    created_at INTEGER NOT NULL,
    last_confirmed_at INTEGER NOT NULL,
    invalid_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_wiki_facts_slug ON wiki_facts(slug);
CREATE INDEX IF NOT EXISTS idx_wiki_facts_valid ON wiki_facts(invalid_at);
CREATE VIRTUAL TABLE IF NOT EXISTS wiki_facts_fts USING fts5(
    fact,
    content='wiki_facts', content_rowid='fact_id'
);
CREATE TRIGGER IF NOT EXISTS wiki_facts_ai AFTER INSERT ON wiki_facts BEGIN
    INSERT INTO wiki_facts_fts(rowid, fact) VALUES (new.fact_id, new.fact);
END;
CREATE TRIGGER IF NOT EXISTS wiki_facts_au AFTER UPDATE ON wiki_facts BEGIN
    INSERT INTO wiki_facts_fts(wiki_facts_fts, rowid, fact) VALUES ('delete', old.fact_id, old.fact);
    INSERT INTO wiki_facts_fts(rowid, fact) VALUES (new.fact_id, new.fact);
END;
CREATE TRIGGER IF NOT EXISTS wiki_facts_ad AFTER DELETE ON wiki_facts BEGIN
    INSERT INTO wiki_facts_fts(wiki_facts_fts, rowid, fact) VALUES ('delete', old.fact_id, old.fact);
END;
)SQL");
    // 20
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN verdict TEXT;
ALTER TABLE inline_outputs ADD COLUMN verdict_score REAL;
ALTER TABLE inline_outputs ADD COLUMN checked_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_inline_outputs_unchecked ON inline_outputs(created_at) WHERE checked_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_inline_outputs_verdict ON inline_outputs(verdict, created_at);
)SQL");
    // 21
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    kind TEXT NOT NULL,
    app TEXT NOT NULL,
    window_title TEXT NOT NULL,
    snapshot_id TEXT,
    added_chars INTEGER NOT NULL DEFAULT 0,
    removed_chars INTEGER NOT NULL DEFAULT 0,
    delta_head TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts DESC);
ALTER TABLE inline_outputs ADD COLUMN arm TEXT;
ALTER TABLE inline_outputs ADD COLUMN survival TEXT;
ALTER TABLE inline_outputs ADD COLUMN survival_checked_at INTEGER;
)SQL");
    // 22
    m.push_back(R"SQL(ALTER TABLE chat_turns ADD COLUMN folded INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_chat_turns_unfolded ON chat_turns(folded, created_at);
)SQL");
    // 23
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN mined_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_inline_outputs_unmined ON inline_outputs(created_at) WHERE verdict = 'edited' AND mined_at IS NULL;
)SQL");
    // 24
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS chat_distill_log (
    snapshot_id TEXT PRIMARY KEY,
    distilled_at INTEGER NOT NULL
);
ALTER TABLE wiki_facts ADD COLUMN importance REAL;
ALTER TABLE chat_turns ADD COLUMN origin TEXT NOT NULL DEFAULT 'chat';
)SQL");
    // 25
    m.push_back(R"SQL(ALTER TABLE snapshots ADD COLUMN body TEXT;
ALTER TABLE snapshots ADD COLUMN body_v INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS boilerplate_frags (
    surface TEXT NOT NULL,
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    df REAL NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (surface, kind, key)
);
CREATE TABLE IF NOT EXISTS boilerplate_meta (
    surface TEXT PRIMARY KEY,
    fit_seq INTEGER NOT NULL,
    detector_v INTEGER NOT NULL,
    n_contexts INTEGER NOT NULL,
    n_frames INTEGER NOT NULL,
    fitted_at INTEGER NOT NULL
);
DROP TRIGGER IF EXISTS snapshots_ai;
DROP TRIGGER IF EXISTS snapshots_au;
DROP TRIGGER IF EXISTS snapshots_ad;
DROP TABLE IF EXISTS snapshots_fts;
CREATE VIRTUAL TABLE snapshots_fts USING fts5(
    content, app, window_title, domain,
    content='snapshots', content_rowid='rowid'
);
CREATE TRIGGER snapshots_ai AFTER INSERT ON snapshots BEGIN
    INSERT INTO snapshots_fts(rowid, content, app, window_title, domain)
    VALUES (new.rowid, new.content, new.app, new.window_title, new.domain);
END;
CREATE TRIGGER snapshots_au AFTER UPDATE OF content, app, window_title, domain ON snapshots
WHEN old.content IS NOT new.content OR old.app IS NOT new.app
  OR old.window_title IS NOT new.window_title OR old.domain IS NOT new.domain
BEGIN
    INSERT INTO snapshots_fts(snapshots_fts, rowid, content, app, window_title, domain)
    VALUES ('delete', old.rowid, old.content, old.app, old.window_title, old.domain);
    INSERT INTO snapshots_fts(rowid, content, app, window_title, domain)
    VALUES (new.rowid, new.content, new.app, new.window_title, new.domain);
END;
CREATE TRIGGER snapshots_ad AFTER DELETE ON snapshots BEGIN
    INSERT INTO snapshots_fts(snapshots_fts, rowid, content, app, window_title, domain)
    VALUES ('delete', old.rowid, old.content, old.app, old.window_title, old.domain);
END;
INSERT INTO snapshots_fts(rowid, content, app, window_title, domain)
SELECT rowid, content, app, window_title, domain FROM snapshots;
)SQL");
    // 26
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN mode TEXT;
ALTER TABLE inline_outputs ADD COLUMN latency_total_ms INTEGER;
ALTER TABLE inline_outputs ADD COLUMN latency_context_ms INTEGER;
ALTER TABLE inline_outputs ADD COLUMN latency_llm_ms INTEGER;
)SQL");
    // 27
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN sent_text TEXT;
ALTER TABLE inline_outputs ADD COLUMN sent_at INTEGER;
ALTER TABLE inline_outputs ADD COLUMN sent_similarity REAL;
ALTER TABLE inline_outputs ADD COLUMN sent_source TEXT;
CREATE INDEX IF NOT EXISTS idx_inline_outputs_unpaired ON inline_outputs(created_at) WHERE sent_at IS NULL;
)SQL");
    // 28
    m.push_back(R"SQL(DELETE FROM style_notes WHERE source = 'learned';
UPDATE inline_outputs SET mined_at = NULL;
ALTER TABLE inline_outputs ADD COLUMN verdict_v INTEGER NOT NULL DEFAULT 1;
)SQL");
    // 29
    m.push_back(direction_mark_step());
    // 30
    m.push_back(R"SQL(ALTER TABLE style_notes ADD COLUMN kind TEXT NOT NULL DEFAULT '';
ALTER TABLE style_notes ADD COLUMN origin TEXT NOT NULL DEFAULT '';
ALTER TABLE style_notes ADD COLUMN origin_id TEXT NOT NULL DEFAULT '';
ALTER TABLE style_notes ADD COLUMN spec TEXT;
ALTER TABLE style_notes ADD COLUMN invalid_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_style_notes_valid ON style_notes(source, invalid_at);
)SQL");
    // 31
    m.push_back(R"SQL(ALTER TABLE wiki_pages ADD COLUMN body_claims TEXT;
)SQL");
    // 32
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO meta (key, value) VALUES ('time_interval_since', CAST(strftime('%s', 'now') AS TEXT));
DELETE FROM time_ledger WHERE lower(app) IN ('tarnwick', 'loginwindow');
)SQL");
    // 33
    m.push_back(R"SQL(DROP INDEX IF EXISTS idx_snap_domain;
DROP INDEX IF EXISTS idx_snap_app;
CREATE INDEX IF NOT EXISTS idx_snap_domain_stats ON snapshots(domain, last_seen_at, duration_s);
CREATE INDEX IF NOT EXISTS idx_snap_app_stats ON snapshots(app, last_seen_at, duration_s);
CREATE INDEX IF NOT EXISTS idx_snap_focus ON snapshots(last_seen_at, captured_at, duration_s, app, domain);
)SQL");
    // 34
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN succession_key TEXT;
ALTER TABLE inline_outputs ADD COLUMN superseded_at INTEGER;
ALTER TABLE inline_outputs ADD COLUMN mine_attempts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_inline_outputs_succession ON inline_outputs(succession_key) WHERE succession_key IS NOT NULL AND superseded_at IS NULL;
)SQL");
    // 35
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS wiki_embeddings (
    slug TEXT PRIMARY KEY,
    source_rev INTEGER NOT NULL,
    model TEXT NOT NULL,
    vec BLOB NOT NULL
);
)SQL");
    // 36
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS todos (
    todo_id INTEGER PRIMARY KEY AUTOINCREMENT,
    text TEXT NOT NULL,
    done INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'user',
    created_at INTEGER NOT NULL,
    completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_todos_done_created ON todos(done, created_at DESC);
)SQL");
    // 37
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS usage_counters (
    day TEXT NOT NULL,
    kind TEXT NOT NULL,
    n INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (day, kind)
) WITHOUT ROWID;
)SQL");
    // 38
    m.push_back(R"SQL(INSERT OR IGNORE INTO usage_counters (day, kind, n)
SELECT strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime'), 'edit', COUNT(*)
FROM inline_outputs
WHERE mode = 'edit'
GROUP BY strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime');
)SQL");
    // 39
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS open_loops (
    loop_id TEXT PRIMARY KEY,
    summary TEXT NOT NULL,
    source_kind TEXT NOT NULL DEFAULT 'consolidator',
    project TEXT,
    person TEXT,
    due_at INTEGER,
    status TEXT NOT NULL DEFAULT 'open',
    confidence REAL NOT NULL DEFAULT 0.5,
    first_seen_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    last_nudged_at INTEGER,
    evidence_snapshot_ids TEXT NOT NULL DEFAULT '[]',
    close_evidence_snapshot_ids TEXT NOT NULL DEFAULT '[]',
    dedupe_key TEXT
);
ALTER TABLE open_loops ADD COLUMN kind TEXT NOT NULL DEFAULT 'loop';
ALTER TABLE open_loops ADD COLUMN evidence TEXT NOT NULL DEFAULT '';
ALTER TABLE open_loops ADD COLUMN todo_id INTEGER;
DELETE FROM open_loops WHERE source_kind = 'snapshot';
CREATE UNIQUE INDEX IF NOT EXISTS idx_open_loops_dedupe ON open_loops(dedupe_key);
CREATE INDEX IF NOT EXISTS idx_open_loops_status ON open_loops(status, last_seen_at);
)SQL");
    // 40
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN unpaired_checked_at INTEGER;
ALTER TABLE inline_outputs ADD COLUMN length_hint_shown INTEGER;
)SQL");
    // 41
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS inline_examples (
    example_id INTEGER PRIMARY KEY,
    surface TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    retired_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_inline_examples_surface ON inline_examples(surface, retired_at);
)SQL");
    // 42
    m.push_back(R"SQL(ALTER TABLE style_notes ADD COLUMN corroborations INTEGER NOT NULL DEFAULT 1;
)SQL");
    // 43
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS attention_queue (
    snapshot_id TEXT PRIMARY KEY REFERENCES snapshots(snapshot_id) ON DELETE CASCADE,
    processed_at INTEGER,
    attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_attention_queue_pending ON attention_queue(processed_at, attempts);
CREATE TABLE IF NOT EXISTS attention_items (
    item_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('email', 'event', 'commitment')),
    title TEXT NOT NULL,
    participants TEXT NOT NULL,
    summary TEXT NOT NULL,
    evidence TEXT NOT NULL,
    starts_at INTEGER,
    ends_at INTEGER,
    status TEXT NOT NULL CHECK (status IN ('active', 'done', 'cancelled', 'tentative')),
    source_snapshot_id TEXT NOT NULL REFERENCES snapshots(snapshot_id) ON DELETE CASCADE,
    observed_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attention_due ON attention_items(kind, status, starts_at);
CREATE INDEX IF NOT EXISTS idx_attention_observed ON attention_items(observed_at DESC);
)SQL");
    // 44
    m.push_back(R"SQL(ALTER TABLE open_loops ADD COLUMN promise_json TEXT;
ALTER TABLE open_loops ADD COLUMN state_revision INTEGER NOT NULL DEFAULT 0;
UPDATE nudges SET status = 'dismissed'
WHERE kind = 'commitment_followup' AND status IN ('pending', 'processing', 'ready');
UPDATE attention_queue SET processed_at = NULL, attempts = 0
WHERE snapshot_id IN (
    SELECT source_snapshot_id FROM attention_items
    WHERE kind = 'commitment'
      AND observed_at >= CAST(strftime('%s', 'now') AS INTEGER) - 172800
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_loop_promise_source ON open_loops(json_extract(promise_json, '$.attention_id')) WHERE promise_json IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_loop_promise_review ON open_loops(status, json_extract(promise_json, '$.next_review_at')) WHERE promise_json IS NOT NULL;
)SQL");
    // 45
    m.push_back(R"SQL(CREATE TABLE personalization_style (
    edit_id INTEGER PRIMARY KEY AUTOINCREMENT,
    original_source TEXT NOT NULL,
    original_surface TEXT NOT NULL,
    original_bullet TEXT NOT NULL,
    note_json TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE personalization_style_keys (
    edit_id INTEGER NOT NULL REFERENCES personalization_style(edit_id),
    source TEXT NOT NULL,
    surface TEXT NOT NULL,
    bullet TEXT NOT NULL,
    PRIMARY KEY (edit_id, source, surface, bullet)
);
CREATE TABLE personalization_wiki (
    slug TEXT PRIMARY KEY REFERENCES wiki_pages(slug),
    revision INTEGER NOT NULL,
    pinned INTEGER NOT NULL,
    corrections TEXT NOT NULL DEFAULT '',
    draft_body TEXT NOT NULL DEFAULT ''
);
CREATE TABLE personalization_wiki_history (
    history_id INTEGER PRIMARY KEY AUTOINCREMENT,
    slug TEXT NOT NULL,
    summary TEXT NOT NULL,
    body TEXT NOT NULL,
    corrections TEXT NOT NULL,
    saved_at INTEGER NOT NULL
);
CREATE INDEX personalization_wiki_history_slug ON personalization_wiki_history(slug, history_id);
)SQL");
    // 46
    m.push_back(R"SQL(ALTER TABLE open_loops ADD COLUMN explanation TEXT NOT NULL DEFAULT '';
)SQL");
    // 47
    m.push_back(R"SQL(ALTER TABLE attention_items ADD COLUMN recurrence TEXT NOT NULL DEFAULT '';
ALTER TABLE attention_items ADD COLUMN event_kind TEXT NOT NULL DEFAULT '';
)SQL");
    // 48
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN send_grade TEXT;
ALTER TABLE inline_outputs ADD COLUMN sent_diff TEXT;
)SQL");
    // 49
    m.push_back(R"SQL(CREATE TABLE style_deleted (
    deleted_id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    surface TEXT NOT NULL,
    bullet TEXT NOT NULL,
    deleted_at INTEGER NOT NULL
);
CREATE INDEX idx_style_deleted_surface ON style_deleted(surface);
)SQL");
    // 50
    m.push_back(R"SQL(ALTER TABLE attention_items ADD COLUMN wall_clock TEXT NOT NULL DEFAULT '';
ALTER TABLE attention_items ADD COLUMN zone_offset_s INTEGER;
ALTER TABLE attention_items ADD COLUMN zone_source TEXT NOT NULL DEFAULT '';
)SQL");
    // 51
    m.push_back(R"SQL(ALTER TABLE style_notes ADD COLUMN impressions INTEGER NOT NULL DEFAULT 0;
ALTER TABLE style_notes ADD COLUMN confirmations INTEGER NOT NULL DEFAULT 0;
ALTER TABLE style_notes ADD COLUMN rejections INTEGER NOT NULL DEFAULT 0;
ALTER TABLE style_notes ADD COLUMN last_confirmed_at INTEGER;
ALTER TABLE style_notes ADD COLUMN dormant_at INTEGER;
ALTER TABLE style_notes ADD COLUMN dormant_reason TEXT;
CREATE TABLE IF NOT EXISTS inline_impressions (
    output_id INTEGER NOT NULL,
    note_id INTEGER NOT NULL,
    rendered_at INTEGER NOT NULL,
    PRIMARY KEY (output_id, note_id)
);
CREATE INDEX IF NOT EXISTS idx_inline_impressions_note ON inline_impressions(note_id);
)SQL");
    // 52
    m.push_back(R"SQL(ALTER TABLE wiki_pages ADD COLUMN regen_failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE wiki_pages ADD COLUMN regen_blocked_until INTEGER;
ALTER TABLE wiki_pages ADD COLUMN regen_block_reason TEXT;
)SQL");
    // 53
    m.push_back(R"SQL(ALTER TABLE inline_outputs ADD COLUMN partner TEXT;
ALTER TABLE inline_outputs ADD COLUMN partner_slug TEXT;
CREATE INDEX IF NOT EXISTS idx_inline_outputs_partner_slug ON inline_outputs(partner_slug, created_at DESC);
)SQL");
    // 54
    m.push_back(R"SQL(ALTER TABLE open_loops ADD COLUMN canonical_id TEXT;
ALTER TABLE open_loops ADD COLUMN state_updated_at INTEGER;
ALTER TABLE open_loops ADD COLUMN confirmed_at INTEGER;
CREATE INDEX IF NOT EXISTS idx_work_canonical ON open_loops(canonical_id);
)SQL");
    // 55
    m.push_back(R"SQL(CREATE INDEX IF NOT EXISTS idx_snap_domain_captured ON snapshots(domain, captured_at);
CREATE INDEX IF NOT EXISTS idx_snap_app_domain_captured ON snapshots(app, domain, captured_at);
)SQL");
    // 56
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS edit_hunks (
    surface TEXT NOT NULL,
    hunk_key TEXT NOT NULL,
    removed TEXT NOT NULL,
    added TEXT NOT NULL,
    output_id INTEGER NOT NULL,
    seen_at INTEGER NOT NULL,
    PRIMARY KEY (surface, hunk_key, output_id)
);
CREATE INDEX IF NOT EXISTS idx_edit_hunks_surface_seen ON edit_hunks(surface, seen_at);
)SQL");
    // 57
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS inline_template_feedback (
    feedback_id INTEGER PRIMARY KEY AUTOINCREMENT,
    surface TEXT NOT NULL,
    original_message TEXT NOT NULL,
    instruction TEXT NOT NULL,
    source TEXT NOT NULL,
    source_output_id INTEGER,
    created_at INTEGER NOT NULL,
    rejected INTEGER,
    attempts INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_template_feedback_edit ON inline_template_feedback(surface, original_message, instruction) WHERE source = 'edit';
CREATE UNIQUE INDEX IF NOT EXISTS idx_template_feedback_clear ON inline_template_feedback(source_output_id) WHERE source = 'clear';
CREATE UNIQUE INDEX IF NOT EXISTS idx_template_feedback_repress ON inline_template_feedback(source_output_id) WHERE source = 'repress';
CREATE INDEX IF NOT EXISTS idx_template_feedback_pending ON inline_template_feedback(rejected, created_at);
)SQL");
    // 58
    m.push_back(R"SQL(ALTER TABLE events ADD COLUMN send_text TEXT;
)SQL");
    // 59
    m.push_back(R"SQL(ALTER TABLE chat_turns ADD COLUMN wiki_fold_failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_turns ADD COLUMN wiki_fold_parked_until INTEGER;
ALTER TABLE chat_turns ADD COLUMN wiki_fold_park_reason TEXT;
)SQL");
    // 60
    m.push_back(R"SQL(UPDATE chronicle SET is_dirty = 1 WHERE level = 'month';
)SQL");
    // 61
    m.push_back(R"SQL(ALTER TABLE attention_items ADD COLUMN calendars TEXT NOT NULL DEFAULT '';
)SQL");
    // 62: the body sweep finds out-of-date bodies by surface and version
    // instead of reading every snapshot.
    m.push_back(R"SQL(CREATE INDEX IF NOT EXISTS idx_snap_body_surface ON snapshots(COALESCE(NULLIF(domain,''), app), body_v);
)SQL");
    // 63: time that moves while nothing else does (the window in front
    // read again and again, seconds in front of it) is kept here between
    // the writes of the rows it belongs to. One small tree, so keeping it
    // on disk every few seconds rewrites one page instead of the rows of
    // the snapshot, its activity record, its working-memory mark, the time
    // ledger and the indexes over their times. Kinds of row: 'seen' (the
    // held sightings of one snapshot: its last-seen time and what they add
    // to its duration, sightings and activity record) and 'ledger' (seconds
    // in front not yet added to `time_ledger`; `seen_at` is when the row
    // was started).
    m.push_back(R"SQL(CREATE TABLE IF NOT EXISTS capture_progress (
    slot TEXT NOT NULL CHECK (slot IN ('seen', 'ledger')),
    hour_ts INTEGER NOT NULL DEFAULT 0,
    app TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    snapshot_id TEXT,
    seen_at INTEGER NOT NULL,
    seconds REAL NOT NULL DEFAULT 0,
    activity_seconds REAL NOT NULL DEFAULT 0,
    sightings INTEGER NOT NULL DEFAULT 0,
    focused_name TEXT,
    focused_role TEXT,
    focused_path TEXT,
    PRIMARY KEY (slot, hour_ts, app, domain, title)
) WITHOUT ROWID;
)SQL");
    // 64: a re-pressed output is compared with the newest re-press rows of
    // its surface while the writer is held. Without this index every
    // re-press row ever kept was read (through its message, which stands
    // before the time) and sorted at each recorded output.
    m.push_back(R"SQL(CREATE INDEX IF NOT EXISTS idx_template_feedback_repress_surface ON inline_template_feedback(surface, created_at) WHERE source = 'repress';
)SQL");
    // 65: a 'seen' row also keeps the text typed into its snapshot since
    // the text was last written, as a splice of the stored text (its length
    // in bytes, the bytes kept from its start and from its end, and what
    // stands between), so that a killed daemon loses none of it while the
    // snapshot, its full-text entry and its 'delta' event are written
    // seldom; the next start writes it into the snapshot.
    m.push_back(R"SQL(ALTER TABLE capture_progress ADD COLUMN text_base INTEGER;
ALTER TABLE capture_progress ADD COLUMN text_from INTEGER;
ALTER TABLE capture_progress ADD COLUMN text_keep INTEGER;
ALTER TABLE capture_progress ADD COLUMN text_middle TEXT;
)SQL");
    // 66: the splice may also keep a stretch of the stored text after the
    // bytes it drops (`text_skip` bytes dropped, then `text_span` kept),
    // before what it adds: a changed line the text's merge moves to the end
    // of a large text leaves its old place and comes again after the rest.
    m.push_back(R"SQL(ALTER TABLE capture_progress ADD COLUMN text_skip INTEGER NOT NULL DEFAULT 0;
ALTER TABLE capture_progress ADD COLUMN text_span INTEGER NOT NULL DEFAULT 0;
)SQL");
    return m;
}

}  // namespace

const std::vector<std::string>& migrations() {
    static const std::vector<std::string> m = build();
    return m;
}

}  // namespace tarnwick::db::schema
