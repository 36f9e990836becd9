#include "daemon/loops/writer.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/text/match_text.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::loops {

namespace {

using nlohmann::json;

constexpr std::int64_t kNearSeconds = 172800;

std::vector<std::string> id_list(std::string_view text) {
    std::vector<std::string> out;
    auto v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_array()) return out;
    for (const auto& e : v) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string id_list_json(const std::vector<std::string>& ids) {
    return json(ids).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct MergeCandidate {
    std::string loop_id;
    std::string status;
    std::string evidence;
    std::string person;
    std::string project;
    std::string snapshot_ids;
    std::string url;
    std::int64_t first_seen_at = 0;
};

Result<MergeCandidate> map_merge_candidate_row(db::Statement& st) {
    MergeCandidate m;
    m.loop_id = TW_TRY(st.text(0));
    m.status = TW_TRY(st.text(1));
    m.evidence = TW_TRY(st.text(2));
    m.person = TW_TRY(st.text(3));
    m.project = TW_TRY(st.text(4));
    m.snapshot_ids = TW_TRY(st.text(5));
    m.url = TW_TRY(st.text(6));
    m.first_seen_at = TW_TRY(st.int64(7));
    return m;
}

}  // namespace

std::string_view source_kind_for_horizon(std::string_view horizon) {
    return horizon == "same_day" ? "task_same_day" : "task_observed";
}

Result<bool> dedupe_key_exists(db::Connection& c, std::string_view key) {
    auto st = TW_TRY(c.cached("SELECT EXISTS(SELECT 1 FROM open_loops WHERE dedupe_key=?1)"));
    TW_TRY(st.bind_all(key));
    TW_TRY(st.step());
    return TW_TRY(st.int64(0)) != 0;
}

Result<std::string> new_loop_id() { return new_uuid_v4(); }

Result<bool> insert_observed_loop(db::Connection& c, const Hooks& h, const LoopProposal& p, std::string_view snapshot_id,
                                  std::string_view quote, std::int64_t captured_at, std::string_view horizon) {
    std::string address;
    if (auto place = TW_TRY(db::snapshot_place(c, snapshot_id))) address = place->url.value_or("");
    std::vector<MergeCandidate> rows;
    {
        auto st = TW_TRY(c.cached(
            "SELECT loop_id, status, evidence, COALESCE(person,''), COALESCE(project,''), evidence_snapshot_ids, "
            "COALESCE((SELECT s.url FROM snapshots s WHERE s.snapshot_id IN (SELECT value FROM json_each(evidence_snapshot_ids)) "
            "LIMIT 1),''), first_seen_at FROM open_loops WHERE canonical_id IS NULL AND promise_json IS NULL"));
        while (TW_TRY(st.step())) rows.push_back(TW_TRY(map_merge_candidate_row(st)));
    }
    const std::string person = p.person.value_or("");
    const auto address_norm = text::normalize_source_url(address);
    for (const auto& row : rows) {
        auto ids = id_list(row.snapshot_ids);
        const bool has_snapshot = std::find(ids.begin(), ids.end(), snapshot_id) != ids.end();
        const bool exact = has_snapshot && row.evidence == quote;
        const auto row_address = text::normalize_source_url(row.url);
        const bool near = std::llabs(captured_at - row.first_seen_at) <= kNearSeconds ||
                          (address_norm && row_address && *address_norm == *row_address);
        const bool project_ok = !p.project || row.project.empty() || row.project == *p.project;
        const bool matches =
            project_ok && (exact || (near && h.loosely_equal(quote, row.evidence) &&
                                     text::participants_match(person, row.person, address, row.url)));
        if (!matches) continue;
        if (row.status == "done" || row.status == "dismissed") return false;
        if (!has_snapshot) ids.emplace_back(snapshot_id);
        auto up = TW_TRY(c.prepare("UPDATE open_loops SET last_seen_at=MAX(last_seen_at,?2),evidence_snapshot_ids=?3 WHERE loop_id=?1"));
        TW_TRY(up.bind_all(row.loop_id, captured_at, id_list_json(ids)));
        TW_TRY(up.run());
        return false;
    }

    const auto source_kind = source_kind_for_horizon(horizon);
    std::optional<std::string> refusal;
    if (h.check_source) refusal = TW_TRY(h.check_source(c, snapshot_id));
    if (!refusal && h.check_text) refusal = h.check_text(p.title);
    if (!refusal && h.check_noise) refusal = h.check_noise(p.title, quote);
    if (refusal) {
        h.event("task_refused", {{"source_kind", std::string(source_kind)},
                                 {"app", db::snapshot_app_or_empty(c, snapshot_id)},
                                 {"reason", *refusal}});
        return false;
    }

    const std::string loop_id = TW_TRY(new_loop_id());
    std::string key = h.fold(p.title);
    if (TW_TRY(dedupe_key_exists(c, key))) key = "grounded:" + loop_id;
    std::optional<std::int64_t> due;
    if (h.due_from_text) due = TW_TRY(h.due_from_text(c, snapshot_id, quote));
    auto ins = TW_TRY(c.prepare(
        "INSERT INTO open_loops(loop_id,summary,source_kind,kind,project,person,status,confidence,first_seen_at,last_seen_at,"
        "state_updated_at,dedupe_key,evidence,explanation,evidence_snapshot_ids,due_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,'open',?7,?8,?8,?8,?9,?10,?11,?12,?13)"));
    TW_TRY(ins.bind(1, loop_id));
    TW_TRY(ins.bind(2, text::trim_ws(p.title)));
    TW_TRY(ins.bind(3, source_kind));
    TW_TRY(ins.bind(4, p.kind));
    TW_TRY(ins.bind(5, p.project));
    TW_TRY(ins.bind(6, p.person));
    TW_TRY(ins.bind(7, p.confidence));
    TW_TRY(ins.bind(8, captured_at));
    TW_TRY(ins.bind(9, key));
    TW_TRY(ins.bind(10, quote));
    TW_TRY(ins.bind(11, text::trim_ws(p.evidence)));
    TW_TRY(ins.bind(12, id_list_json({std::string(snapshot_id)})));
    TW_TRY(ins.bind(13, due));
    TW_TRY(ins.run());
    TW_TRY(set_due_from_commitment(c, key, snapshot_id, quote));
    return true;
}

Result<bool> update_loop_by_key(db::Connection& c, std::string_view key, const LoopProposal& p, std::int64_t seen_at) {
    auto st = TW_TRY(c.prepare(
        "UPDATE open_loops SET summary=?2, kind=?3, project=COALESCE(?4,project), person=COALESCE(?5,person), "
        "confidence=MAX(confidence,?6), state_updated_at=CASE WHEN evidence IS NOT ?7 THEN ?8 ELSE state_updated_at END, "
        "evidence=?7, explanation=?7, state_revision=state_revision+1, last_seen_at=MAX(last_seen_at,?8) "
        "WHERE dedupe_key=?1 AND canonical_id IS NULL AND status='open' AND promise_json IS NULL"));
    TW_TRY(st.bind_all(key, text::trim_ws(p.title), p.kind, p.project, p.person, p.confidence, text::trim_ws(p.evidence),
                       seen_at));
    return TW_TRY(st.run()) > 0;
}

Result<void> set_due_from_commitment(db::Connection& c, std::string_view key, std::string_view snapshot_id,
                                     std::string_view quote) {
    auto start = TW_TRY(db::commitment_start_for_evidence(c, snapshot_id, quote));
    if (!start) return {};
    auto st = TW_TRY(c.prepare(
        "UPDATE open_loops SET due_at=?2,state_revision=state_revision+1 WHERE dedupe_key=?1 AND status='open' AND "
        "promise_json IS NULL AND NOT EXISTS(SELECT 1 FROM meta WHERE key='work_settings:'||loop_id AND "
        "(json_extract(value,'$.due_at') IS NOT NULL OR json_extract(value,'$.due_cleared')=1))"));
    TW_TRY(st.bind_all(key, *start));
    TW_TRY(st.run());
    return {};
}

}  // namespace tarnwick::loops
