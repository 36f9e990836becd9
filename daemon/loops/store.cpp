#include "daemon/loops/store.h"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/api/loop_replies.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::loops {

using nlohmann::json;

const std::string kLoopColumns =
    "loop_id, summary, kind, project, person, status, confidence, first_seen_at, last_seen_at, evidence, todo_id, "
    "COALESCE(dedupe_key,loop_id), state_revision, "
    "CASE WHEN promise_json IS NOT NULL THEN COALESCE((SELECT a.summary FROM attention_items a "
    "WHERE a.item_id = json_extract(open_loops.promise_json,'$.attention_id') AND a.evidence = open_loops.evidence "
    "LIMIT 1),'') ELSE explanation END, "
    "CASE WHEN evidence <> '' THEN (SELECT json_object('app', s.app, 'window_title', s.window_title, "
    "'captured_at', s.captured_at, 'url', COALESCE(s.url,'')) FROM snapshots s "
    "WHERE s.snapshot_id IN (SELECT value FROM json_each(open_loops.evidence_snapshot_ids)) "
    "AND instr(s.content, open_loops.evidence) > 0 ORDER BY s.captured_at DESC LIMIT 1) END, "
    "due_at";

namespace {

Result<std::vector<LoopRecord>> collect(db::Statement& st) {
    std::vector<LoopRecord> out;
    while (true) {
        auto row = TW_TRY(read_loop_row(st));
        if (!row) break;
        out.push_back(std::move(*row));
    }
    return out;
}

}  // namespace

bool is_date_only_due(std::int64_t due_at) {
    try {
        const auto* zone = date::current_zone();
        const auto local = zone->to_local(date::sys_seconds{std::chrono::seconds{due_at}});
        const auto day = date::floor<date::days>(local);
        return (local - day).count() == kDateOnlySecondOfDay;
    } catch (const std::exception&) {
        return false;
    }
}

void set_loop_due_at(LoopRecord& loop, std::optional<std::int64_t> due_at) {
    loop.due_at = due_at;
    loop.due_date_only = due_at && is_date_only_due(*due_at);
}

std::optional<LoopSource> parse_loop_source(std::string_view text) {
    auto v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto app = v.find("app");
    auto title = v.find("window_title");
    auto at = v.find("captured_at");
    if (app == v.end() || !app->is_string() || title == v.end() || !title->is_string() || at == v.end() ||
        !at->is_number_integer())
        return std::nullopt;
    LoopSource s;
    s.app = app->get<std::string>();
    s.window_title = title->get<std::string>();
    s.captured_at = at->get<std::int64_t>();
    if (auto url = v.find("url"); url != v.end()) {
        if (!url->is_string()) return std::nullopt;
        s.url = url->get<std::string>();
    }
    return s;
}

Result<std::optional<LoopRecord>> read_loop_row(db::Statement& st) {
    if (!TW_TRY(st.step())) return std::optional<LoopRecord>{};
    LoopRecord r;
    r.loop_id = TW_TRY(st.text(0));
    r.summary = TW_TRY(st.text(1));
    r.kind = TW_TRY(st.text(2));
    r.project = TW_TRY(st.opt_text(3));
    r.person = TW_TRY(st.opt_text(4));
    r.status = TW_TRY(st.text(5));
    r.confidence = TW_TRY(st.real(6));
    r.first_seen_at = TW_TRY(st.int64(7));
    r.last_seen_at = TW_TRY(st.int64(8));
    r.evidence = TW_TRY(st.text(9));
    r.todo_id = TW_TRY(st.opt_int64(10));
    r.dedupe_key = TW_TRY(st.text(11));
    r.state_revision = TW_TRY(st.int64(12));
    r.explanation = TW_TRY(st.text(13));
    if (auto src = TW_TRY(st.opt_text(14))) r.source = parse_loop_source(*src);
    set_loop_due_at(r, TW_TRY(st.opt_int64(15)));
    return std::optional<LoopRecord>(std::move(r));
}

Result<std::vector<LoopRecord>> list_open_loops(db::Connection& c, std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT " + kLoopColumns +
                              " FROM open_loops WHERE canonical_id IS NULL AND status = 'open'\n"
                              "         ORDER BY last_seen_at DESC, first_seen_at DESC LIMIT ?1"));
    TW_TRY(st.bind_all(limit));
    return collect(st);
}

Result<std::vector<LoopRecord>> list_recent_closed_loops(db::Connection& c) {
    auto st = TW_TRY(c.prepare("SELECT " + kLoopColumns +
                               " FROM open_loops WHERE canonical_id IS NULL AND status IN ('done','dismissed') "
                               "ORDER BY last_seen_at DESC LIMIT ?1"));
    TW_TRY(st.bind_all(std::int64_t{100}));
    return collect(st);
}

bool is_plain_loop(db::Connection& c, std::string_view loop_id) {
    auto st = c.prepare("SELECT promise_json IS NULL FROM open_loops WHERE loop_id=?1");
    if (!st || !st->bind_all(loop_id)) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    auto v = st->int64(0);
    return v && *v != 0;
}

api::LoopRow loop_row(const LoopRecord& l) {
    api::LoopRow r{.dedupe_key = l.dedupe_key,
                   .due_at = l.due_at,
                   .due_date_only = l.due_date_only,
                   .evidence = l.evidence,
                   .explanation = l.explanation,
                   .first_seen_at = l.first_seen_at,
                   .kind = l.kind,
                   .last_seen_at = l.last_seen_at,
                   .loop_id = l.loop_id,
                   .person = l.person,
                   .project = l.project,
                   .state_revision = l.state_revision,
                   .status = l.status,
                   .summary = l.summary,
                   .todo_id = l.todo_id};
    if (std::isfinite(l.confidence)) r.confidence = l.confidence;
    if (l.source)
        r.source = api::LoopSourceRow{.app = l.source->app,
                                      .captured_at = l.source->captured_at,
                                      .url = l.source->url,
                                      .window_title = l.source->window_title};
    return r;
}

json loop_record_json(const LoopRecord& l) { return api::record_to_json(loop_row(l)); }

Result<std::string> resolve_canonical_loop_id(db::Connection& c, std::string_view loop_id) {
    std::string current(loop_id);
    for (int i = 0; i < 16; ++i) {
        auto st = TW_TRY(c.cached("SELECT canonical_id FROM open_loops WHERE loop_id=?1"));
        TW_TRY(st.bind_all(current));
        if (!TW_TRY(st.step())) return current;
        auto next = TW_TRY(st.opt_text(0));
        if (!next || *next == current) return current;
        current = std::move(*next);
    }
    return fail("work alias cycle");
}

Result<std::vector<SalientFlag>> list_open_commitment_flags(db::Connection& c, std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT flag_id, kind, text, snapshot_id, period_key, status, created_at FROM salient_flags f "
        "WHERE f.status = 'open' AND f.kind IN ('COMMITMENT','BLOCKER','QUESTION','TODO') "
        "AND NOT EXISTS (SELECT 1 FROM open_loops l WHERE l.status IN ('done','dismissed') "
        "AND length(l.evidence) >= 12 AND (instr(f.text, l.evidence) > 0 OR instr(l.evidence, f.text) > 0) "
        "AND EXISTS (SELECT 1 FROM json_each(l.evidence_snapshot_ids) j WHERE j.value = f.snapshot_id)) "
        "ORDER BY f.created_at DESC LIMIT ?1"));
    TW_TRY(st.bind_all(limit));
    std::vector<SalientFlag> out;
    while (TW_TRY(st.step())) {
        SalientFlag f;
        f.flag_id = TW_TRY(st.int64(0));
        f.kind = TW_TRY(st.text(1));
        f.text = TW_TRY(st.text(2));
        f.snapshot_id = TW_TRY(st.opt_text(3));
        f.period_key = TW_TRY(st.text(4));
        f.status = TW_TRY(st.text(5));
        f.created_at = TW_TRY(st.int64(6));
        out.push_back(std::move(f));
    }
    return out;
}

Result<bool> loop_unchanged(db::Connection& c, std::string_view loop_id, std::optional<std::int64_t> revision,
                            std::optional<std::int64_t> last_seen_at, std::optional<std::int64_t> due_at) {
    auto st = TW_TRY(c.cached(
        "SELECT EXISTS(SELECT 1 FROM open_loops l WHERE loop_id=?1 AND status='open' AND state_revision=?2 AND "
        "last_seen_at=?3 AND l.due_at IS ?4 AND NOT EXISTS(SELECT 1 FROM todos t WHERE t.todo_id=l.todo_id AND t.done=1))"));
    TW_TRY(st.bind_all(loop_id, revision, last_seen_at, due_at));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) != 0;
}

}  // namespace tarnwick::loops
