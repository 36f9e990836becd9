#include "daemon/db/loop_duplicates.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/match_text.h"

namespace tarnwick::db {

namespace {

constexpr std::int64_t kEvidenceSpan = 1209600;  // 14 days
constexpr std::int64_t kTitleSpan = 604800;      // 7 days
constexpr std::int64_t kDueSlack = 86400;
constexpr const char* kMergeReason = "matching evidence or title with agreeing counterparties";

struct Candidate {
    LoopView view;
    std::string loop_id;
    std::string status;
    std::optional<std::int64_t> confirmed_at;
    std::optional<std::string> work_settings;
    std::optional<std::string> project;
};

template <class T>
bool agree(const std::optional<T>& a, const std::optional<T>& b) {
    return !a || !b || *a == *b;
}

bool duplicates(const Candidate& s, const Candidate& c, const SelfNames& self) {
    if (!loops_match(s.view, c.view, self)) return false;
    if (!agree(s.project, c.project)) return false;
    if (s.confirmed_at && c.confirmed_at && s.status != c.status) return false;
    if (!agree(s.view.due_at, c.view.due_at)) return false;
    if (!agree(s.work_settings, c.work_settings)) return false;
    return s.status == "open" || c.status == "open" || s.status == c.status;
}

Result<std::vector<Candidate>> read_candidates(Connection& c) {
    auto st = TW_TRY(c.prepare(
        "SELECT l.loop_id,l.summary,l.evidence,COALESCE(l.person,''),COALESCE((SELECT s.url FROM snapshots s WHERE "
        "s.snapshot_id IN (SELECT value FROM json_each(l.evidence_snapshot_ids)) ORDER BY s.captured_at LIMIT 1),''),"
        "l.first_seen_at,l.due_at,l.status,(SELECT value FROM meta WHERE key='work_settings:'||l.loop_id),l.project,"
        "l.confirmed_at,l.last_seen_at,l.promise_json FROM open_loops l WHERE l.canonical_id IS NULL AND "
        "l.promise_json IS NOT NULL ORDER BY l.confirmed_at IS NULL,l.confirmed_at DESC,CASE WHEN l.status IN "
        "('done','dismissed') THEN 0 WHEN l.status='open' THEN 1 ELSE 2 END,l.first_seen_at,l.loop_id"));
    std::vector<Candidate> out;
    while (TW_TRY(st.step())) {
        Candidate k;
        k.loop_id = TW_TRY(st.text(0));
        k.view.titles.push_back(TW_TRY(st.text(1)));
        k.view.evidence_texts.push_back(TW_TRY(st.opt_text(2)).value_or(""));
        k.view.person = TW_TRY(st.text(3));
        k.view.url = TW_TRY(st.text(4));
        k.view.first_seen_at = TW_TRY(st.int64(5));
        k.view.due_at = TW_TRY(st.opt_int64(6));
        k.status = TW_TRY(st.text(7));
        k.work_settings = TW_TRY(st.opt_text(8));
        k.project = TW_TRY(st.opt_text(9));
        k.confirmed_at = TW_TRY(st.opt_int64(10));
        k.view.last_seen_at = TW_TRY(st.int64(11));
        // A document that does not decode only loses its quotes here.
        if (auto doc = PromiseState::deserialize(TW_TRY(st.text(12))))
            for (const auto& e : doc->evidence) k.view.evidence_texts.push_back(e.quote);
        out.push_back(std::move(k));
    }
    return out;
}

Result<void> run(Connection& c, const char* sql, auto&&... args) {
    auto st = TW_TRY(c.prepare(sql));
    TW_TRY(st.bind_all(args...));
    TW_TRY(st.run());
    return {};
}

Result<void> merge(Connection& c, const Candidate& s, const Candidate& d, std::int64_t now) {
    TW_TRY(run(c,
               "UPDATE open_loops SET canonical_id=?2,status='aged',state_revision=state_revision+1,promise_json="
               "json_set(promise_json,'$.revision',COALESCE(json_extract(promise_json,'$.revision'),0)+1) WHERE "
               "loop_id=?1",
               d.loop_id, s.loop_id));
    TW_TRY(run(c, "UPDATE open_loops SET canonical_id=?2 WHERE canonical_id=?1", d.loop_id, s.loop_id));
    auto survivor = TW_TRY(load_promise_state(c, s.loop_id));
    auto duplicate = TW_TRY(load_promise_state(c, d.loop_id));
    if (survivor && duplicate) {
        if (!duplicate->attention_id.empty()) survivor->add_attention_id(duplicate->attention_id);
        for (const auto& id : duplicate->attention_ids)
            if (!id.empty()) survivor->add_attention_id(id);
        for (const auto& e : duplicate->evidence) survivor->add_evidence(e);
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& e : survivor->evidence) ids.push_back(e.snapshot_id);
        TW_TRY(run(c,
                   "UPDATE open_loops SET promise_json=?2,evidence_snapshot_ids=(SELECT json_group_array(value) FROM "
                   "(SELECT DISTINCT value FROM json_each(open_loops.evidence_snapshot_ids) UNION SELECT value FROM "
                   "json_each(?3))) WHERE loop_id=?1",
                   s.loop_id, survivor->serialize(), ids.dump()));
    }
    TW_TRY(run(c,
               "UPDATE open_loops SET evidence_snapshot_ids=(SELECT json_group_array(value) FROM (SELECT DISTINCT value "
               "FROM json_each(open_loops.evidence_snapshot_ids) UNION SELECT value FROM json_each((SELECT "
               "evidence_snapshot_ids FROM open_loops WHERE loop_id=?2)))),due_at=COALESCE(due_at,?3),project=COALESCE("
               "project,?4),person=COALESCE(NULLIF(person,''),?6),first_seen_at=MIN(first_seen_at,?5),state_revision="
               "state_revision+1,promise_json=json_set(promise_json,'$.revision',COALESCE(json_extract(promise_json,"
               "'$.revision'),0)+1) WHERE loop_id=?1",
               s.loop_id, d.loop_id, d.view.due_at, d.project, d.view.first_seen_at, d.view.person));
    if (!s.work_settings && d.work_settings)
        TW_TRY(run(c, "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO NOTHING",
                   "work_settings:" + s.loop_id, *d.work_settings));
    if (s.status == "done")
        TW_TRY(run(c,
                   "UPDATE todos SET done=1,completed_at=COALESCE(completed_at,?2) WHERE todo_id IN (SELECT todo_id "
                   "FROM open_loops WHERE loop_id=?1 OR canonical_id=?1)",
                   s.loop_id, now));
    TW_TRY(run(c,
               "INSERT INTO meta(key,value) SELECT ?1,value FROM meta WHERE key=?2 ON CONFLICT(key) DO UPDATE SET "
               "value=excluded.value WHERE json_extract(excluded.value,'$.at')>COALESCE(json_extract(meta.value,'$.at'),0)",
               "work_attention:" + s.loop_id, "work_attention:" + d.loop_id));
    nlohmann::ordered_json record;
    record["at"] = now;
    record["canonical_id"] = s.loop_id;
    record["reason"] = kMergeReason;
    TW_TRY(run(c, "INSERT INTO meta(key,value) VALUES(?1,?2)", "work_merge:" + d.loop_id, record.dump()));
    return {};
}

// The survivor as later candidates compare with it.
void absorb(Candidate& s, Candidate&& d) {
    if (!s.work_settings) s.work_settings = std::move(d.work_settings);
    if (!s.view.due_at) s.view.due_at = d.view.due_at;
    if (!s.project) s.project = std::move(d.project);
    s.view.first_seen_at = std::min(s.view.first_seen_at, d.view.first_seen_at);
    s.view.last_seen_at = std::max(s.view.last_seen_at, d.view.last_seen_at);
    for (auto& t : d.view.evidence_texts) s.view.evidence_texts.push_back(std::move(t));
    for (auto& t : d.view.titles) s.view.titles.push_back(std::move(t));
    if (s.view.person.empty()) s.view.person = std::move(d.view.person);
}

}  // namespace

bool loops_match(const LoopView& a, const LoopView& b, const SelfNames& self) {
    const bool people_agree = counterparties_agree(a.person, b.person, self);
    bool matched = false;
    if (std::max(a.first_seen_at, b.first_seen_at) - std::min(a.last_seen_at, b.last_seen_at) <= kEvidenceSpan) {
        if (!people_agree && !text::participants_match(a.person, b.person, a.url, b.url)) return false;
        for (const auto& x : a.evidence_texts) {
            for (const auto& y : b.evidence_texts)
                if (text::texts_loosely_equal(x, y)) {
                    matched = true;
                    break;
                }
            if (matched) break;
        }
    }
    if (!matched && people_agree && std::llabs(a.first_seen_at - b.first_seen_at) <= kTitleSpan) {
        for (const auto& x : a.titles) {
            for (const auto& y : b.titles)
                if (text::iequals_ascii(text::trim_ws(x), text::trim_ws(y)) || titles_match(x, y)) {
                    matched = true;
                    break;
                }
            if (matched) break;
        }
    }
    if (!matched) return false;
    return !a.due_at || !b.due_at || std::llabs(*a.due_at - *b.due_at) <= kDueSlack;
}

Result<std::optional<PromiseState>> load_promise_state(Connection& c, std::string_view loop_id) {
    auto st = TW_TRY(c.prepare("SELECT promise_json FROM open_loops WHERE loop_id=?1"));
    TW_TRY(st.bind_all(loop_id));
    if (!TW_TRY(st.step())) return std::optional<PromiseState>();
    auto text = TW_TRY(st.opt_text(0));
    if (!text) return std::optional<PromiseState>();
    return std::optional<PromiseState>(TW_TRY(PromiseState::deserialize(*text)));
}

Result<std::int64_t> consolidate_duplicates(Connection& c, std::int64_t now, const identity::UserIdentity& me) {
    const SelfNames self = TW_TRY(infer_self_names(c, me));
    auto tx = TW_TRY(Transaction::begin(c));
    auto candidates = TW_TRY(read_candidates(c));
    std::vector<Candidate> survivors;
    std::int64_t merged = 0;
    for (auto& cand : candidates) {
        {
            auto st = TW_TRY(c.prepare("SELECT summary FROM open_loops WHERE canonical_id=?1"));
            TW_TRY(st.bind_all(cand.loop_id));
            while (TW_TRY(st.step())) cand.view.titles.push_back(TW_TRY(st.text(0)));
        }
        auto s = std::find_if(survivors.begin(), survivors.end(),
                              [&](const Candidate& x) { return duplicates(x, cand, self); });
        if (s == survivors.end()) {
            survivors.push_back(std::move(cand));
            continue;
        }
        TW_TRY(merge(c, *s, cand, now));
        absorb(*s, std::move(cand));
        ++merged;
    }
    TW_TRY(tx.commit());
    return merged;
}

Result<std::int64_t> consolidate_duplicates(Connection& c, std::int64_t now) {
    return consolidate_duplicates(c, now, identity::read_user_names_and_emails());
}

}  // namespace tarnwick::db
