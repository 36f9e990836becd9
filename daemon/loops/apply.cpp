#include "daemon/loops/apply.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/db/attention_items.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/loops/writer.h"

namespace tarnwick::loops {

namespace {

std::string nlohmann_quote(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t window_for(const LlmLoop& l) {
    if (l.horizon == "same_day") return kSameDayWindow;
    if (l.kind == "project") return kProjectWindow;
    return kShortWindow;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
    if (!v || text::trim_ws(*v).empty()) return std::nullopt;
    return v;
}

// False when a loop the model was shown has changed since it was read.
Result<bool> inputs_unchanged(db::Connection& c, const ConsolidationCandidates& cand) {
    auto same = [&](const LoopRecord& l) -> bool {
        auto st = c.cached("SELECT state_revision FROM open_loops WHERE loop_id=?1");
        if (!st || !st->bind_all(l.loop_id)) return false;
        auto row = st->step();
        if (!row || !*row) return false;
        auto rev = st->int64(0);
        return rev && *rev == l.state_revision;
    };
    for (const auto& l : cand.open_loops)
        if (!same(l)) return false;
    for (const auto& l : cand.closed_loops)
        if (!same(l)) return false;
    const auto closed = TW_TRY(list_recent_closed_loops(c));
    for (const auto& now_closed : closed) {
        const bool known = std::any_of(cand.closed_loops.begin(), cand.closed_loops.end(), [&](const LoopRecord& l) {
            return l.loop_id == now_closed.loop_id && l.state_revision == now_closed.state_revision;
        });
        if (!known) return false;
    }
    return true;
}

const db::Snapshot* grounded_source(const ConsolidationCandidates& cand, const LlmLoop& l) {
    if (text::trim_ws(l.source_quote).size() < kMinQuoteBytes) return nullptr;
    for (const auto& s : cand.snapshots)
        if (s.snapshot_id == l.source_snapshot_id && usable_snapshot(s) &&
            s.content.find(l.source_quote) != std::string::npos)
            return &s;
    return nullptr;
}

Result<void> apply_entry(db::Connection& c, const Hooks& h, std::int64_t now, const ConsolidationCandidates& cand,
                         const LlmLoop& l, ApplyCounts& counts) {
    if (cand.snapshots.empty()) return {};
    if (l.source_quote.size() > kMaxQuoteBytes) return {};
    const db::Snapshot* src = grounded_source(cand, l);
    if (!src) return {};
    if (!std::isfinite(l.confidence) || l.confidence < kMinConfidence) return {};
    if (src->captured_at < now - window_for(l)) {
        auto start = TW_TRY(db::commitment_start_for_evidence(c, src->snapshot_id, l.source_quote));
        if (!start || *start < now) return {};
    }
    const auto folded = h.fold(l.title);
    for (const auto& closed : cand.closed_loops)
        if (h.fold(closed.summary) == folded) return {};
    LoopProposal p;
    p.title = l.title;
    p.kind = (l.kind == "followup" || l.kind == "project") ? l.kind : "loop";
    p.evidence = l.evidence;
    p.project = non_blank(l.project);
    p.person = non_blank(l.person);
    p.confidence = std::clamp(l.confidence, 0.0, 1.0);
    const auto source_kind = source_kind_for_horizon(l.horizon);

    if (l.key && !l.key->empty()) {
        const auto& key = *l.key;
        if (!TW_TRY(dedupe_key_exists(c, key))) return {};
        if (h.check_source && TW_TRY(h.check_source(c, src->snapshot_id))) return {};
        if (h.check_text && h.check_text(p.title)) return {};
        if (h.check_noise && h.check_noise(p.title, l.source_quote)) return {};
        TW_TRY(update_loop_by_key(c, key, p, src->captured_at));
        TW_TRY(set_due_from_commitment(c, key, src->snapshot_id, l.source_quote));
        auto st = TW_TRY(c.prepare("UPDATE open_loops SET evidence_snapshot_ids=?2,evidence=?3,source_kind=?4 WHERE "
                                   "dedupe_key=?1 AND status='open' AND promise_json IS NULL"));
        TW_TRY(st.bind_all(key, "[" + nlohmann_quote(src->snapshot_id) + "]", l.source_quote, source_kind));
        TW_TRY(st.run());
        return {};
    }
    if (TW_TRY(insert_observed_loop(c, h, p, src->snapshot_id, l.source_quote, src->captured_at, l.horizon))) {
        h.event("task_created",
                {{"source_kind", std::string(source_kind)}, {"app", db::snapshot_app_or_empty(c, src->snapshot_id)}});
        ++counts.inserted;
    }
    return {};
}

Result<ApplyCounts> apply_in_transaction(db::Connection& c, const Hooks& h, std::int64_t now,
                                         const ConsolidationCandidates& cand, const LlmReply& reply, bool& stale) {
    ApplyCounts counts;
    if (!TW_TRY(inputs_unchanged(c, cand))) {
        stale = true;
        return counts;
    }
    const std::size_t n = std::min(reply.open.size(), kMaxAppliedEntries);
    for (std::size_t i = 0; i < n; ++i) TW_TRY(apply_entry(c, h, now, cand, reply.open[i], counts));

    for (const auto& key : reply.resolved) {
        std::vector<std::string> grounded;
        for (const auto& e : reply.resolution_evidence)
            if (evidence_is_grounded(cand, key, e)) grounded.push_back(e.snapshot_id);
        if (grounded.empty()) continue;
        const auto folded = h.fold(key);
        auto done = TW_TRY(c.prepare("UPDATE open_loops SET status='done', last_seen_at=?2, state_updated_at=?2, "
                                     "state_revision=state_revision+1 WHERE dedupe_key=?1 AND canonical_id IS NULL AND "
                                     "status='open' AND promise_json IS NULL"));
        TW_TRY(done.bind_all(folded, now));
        if (TW_TRY(done.run()) == 0) continue;
        auto todo = TW_TRY(c.prepare("UPDATE todos SET done=1,completed_at=?2 WHERE todo_id=(SELECT todo_id FROM open_loops "
                                     "WHERE dedupe_key=?1)"));
        TW_TRY(todo.bind_all(folded, now));
        TW_TRY(todo.run());
        h.event("task_auto_closed", {{"source_kind", "task"}, {"by", "scan"}});
        std::string ids = "[";
        for (std::size_t i = 0; i < grounded.size(); ++i) ids += (i ? "," : "") + nlohmann_quote(grounded[i]);
        ids += "]";
        auto ev = TW_TRY(c.prepare("UPDATE open_loops SET close_evidence_snapshot_ids=?2 WHERE dedupe_key=?1"));
        TW_TRY(ev.bind_all(key, ids));
        TW_TRY(ev.run());
        ++counts.resolved;
    }
    for (const auto& key : reply.duplicates) {
        auto st = TW_TRY(c.prepare("UPDATE open_loops SET status='dismissed', last_seen_at=?2, "
                                   "state_revision=state_revision+1 WHERE dedupe_key=?1 AND canonical_id IS NULL AND "
                                   "status='open' AND promise_json IS NULL"));
        TW_TRY(st.bind_all(h.fold(key), now));
        counts.resolved += TW_TRY(st.run());
    }
    counts.aged = TW_TRY(age_stale_loops(c, now));
    return counts;
}

}  // namespace

bool usable_snapshot(const db::Snapshot& s) { return !s.url || !s.url->starts_with("tarnwick://nudge/"); }

bool evidence_is_grounded(const ConsolidationCandidates& c, std::string_view key, const ResolutionEvidence& e) {
    if (e.key != key) return false;
    if (text::trim_ws(e.quote).size() < kMinQuoteBytes || e.quote.size() > kMaxQuoteBytes) return false;
    const auto loop = std::find_if(c.open_loops.begin(), c.open_loops.end(),
                                   [&](const LoopRecord& l) { return l.dedupe_key == key; });
    if (loop == c.open_loops.end()) return false;
    const auto since = std::max(loop->first_seen_at, loop->last_seen_at);
    return std::any_of(c.snapshots.begin(), c.snapshots.end(), [&](const db::Snapshot& s) {
        return s.snapshot_id == e.snapshot_id && usable_snapshot(s) && s.captured_at >= since &&
               s.content.find(e.quote) != std::string::npos;
    });
}

Result<std::int64_t> age_stale_loops(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.prepare(
        "UPDATE open_loops SET status='aged' WHERE canonical_id IS NULL AND status='open' AND promise_json IS NULL AND "
        "source_kind!='task_observed' AND last_seen_at < ?1 - CASE WHEN source_kind='task_same_day' THEN 86400 WHEN "
        "kind='project' THEN 2592000 ELSE 259200 END AND (due_at IS NULL OR due_at < ?1-86400)"));
    TW_TRY(st.bind_all(now));
    return st.run();
}

Result<ApplyCounts> apply_consolidation(db::Connection& c, const Hooks& h, std::int64_t now,
                                        const ConsolidationCandidates& candidates, const LlmReply& reply) {
    auto tx = TW_TRY(db::Transaction::begin(c, "BEGIN IMMEDIATE"));
    bool stale = false;
    auto counts = TW_TRY(apply_in_transaction(c, h, now, candidates, reply, stale));
    if (stale) return ApplyCounts{};  // the guard rolls back
    TW_TRY(tx.commit());
    return counts;
}

}  // namespace tarnwick::loops
