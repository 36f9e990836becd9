#include "daemon/promises/tracking.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "core/text/match_text.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::promises {

namespace {

std::string evidence_ids(const db::PromiseState& p) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : p.evidence) a.push_back(e.snapshot_id);
    return a.dump();
}

}  // namespace

Result<std::optional<std::string>> promise_loop_for_attention(db::Connection& c, std::string_view item_id) {
    auto st = TW_TRY(c.prepare(
        "SELECT loop_id FROM open_loops WHERE promise_json IS NOT NULL\n"
        "               AND (json_extract(promise_json,'$.attention_id')=?1\n"
        "                    OR EXISTS(SELECT 1 FROM json_each(open_loops.promise_json,'$.attention_ids') WHERE "
        "value=?1))\n             ORDER BY canonical_id IS NOT NULL LIMIT 1"));
    TW_TRY(st.bind(1, item_id));
    if (!TW_TRY(st.step())) return std::optional<std::string>{};
    std::string id = TW_TRY(st.text(0));
    st = db::Statement();
    // Follow the alias chain to its root.
    for (int i = 0; i < 16; ++i) {
        auto q = TW_TRY(c.prepare("SELECT canonical_id FROM open_loops WHERE loop_id=?1"));
        TW_TRY(q.bind(1, id));
        if (!TW_TRY(q.step())) break;
        auto next = TW_TRY(q.opt_text(0));
        if (!next) break;
        id = *next;
    }
    return std::optional<std::string>{id};
}

Result<void> track_commitment(db::Connection& c, std::string_view item_id, bool owner_from_text,
                              db::PromiseOwner owner, std::int64_t now) {
    std::string title, participants, evidence, snapshot_id, status;
    std::int64_t observed_at = 0;
    std::optional<std::int64_t> starts_at;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT title,participants,evidence,source_snapshot_id,observed_at,starts_at,status FROM attention_items "
            "WHERE item_id=?1 AND kind='commitment'"));
        TW_TRY(st.bind(1, item_id));
        if (!TW_TRY(st.step())) return {};
        title = TW_TRY(st.text(0));
        participants = TW_TRY(st.text(1));
        evidence = TW_TRY(st.text(2));
        snapshot_id = TW_TRY(st.text(3));
        observed_at = TW_TRY(st.int64(4));
        starts_at = TW_TRY(st.opt_int64(5));
        status = TW_TRY(st.text(6));
    }
    // The loop that follows the item: linked, or a consolidator loop that
    // says the same thing.
    std::optional<std::string> loop_id = TW_TRY(promise_loop_for_attention(c, item_id));
    if (!loop_id) {
        auto st = TW_TRY(c.prepare(
            "SELECT loop_id FROM open_loops WHERE canonical_id IS NULL AND promise_json IS NULL AND dedupe_key=?1 AND "
            "lower(COALESCE(person,''))=lower(?2)"));
        TW_TRY(st.bind_all(text::normalize_match_text(title), participants));
        if (TW_TRY(st.step())) loop_id = TW_TRY(st.text(0));
    }
    struct Loop {
        std::string promise_json, evidence, status;
        std::optional<std::int64_t> due_at;
        std::int64_t first_seen_at = 0;
    };
    std::optional<Loop> loop;
    if (loop_id) {
        auto st = TW_TRY(c.prepare(
            "SELECT COALESCE(promise_json,'{}'),evidence,due_at,status,first_seen_at FROM open_loops WHERE loop_id=?1"));
        TW_TRY(st.bind(1, *loop_id));
        if (TW_TRY(st.step()))
            loop = Loop{TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(3)), TW_TRY(st.opt_int64(2)),
                        TW_TRY(st.int64(4))};
    }
    const bool notice = work_admission::is_completion_notice(evidence);
    bool close = false;
    if (status == "done") {
        if (!loop) return {};
        close = true;
    } else if (loop) {
        close = notice;
    } else {
        if (notice || owner != db::PromiseOwner::user || status != "active") return {};
        if (TW_TRY(work_admission::admit(c, snapshot_id, title, evidence))) return {};
    }

    db::PromiseState p;
    if (loop) {
        p = TW_TRY(db::PromiseState::deserialize(loop->promise_json));
    } else {
        p.attention_id = std::string(item_id);
        p.owner = owner;
    }
    bool changed = p.add_attention_id(item_id);
    if (owner_from_text && owner != p.owner) {
        p.owner = owner;
        changed = true;
    }
    if (observed_at < p.source_observed_at) {
        if (changed && loop) {
            auto st = TW_TRY(c.prepare(
                "UPDATE open_loops SET promise_json=?2,first_seen_at=MIN(first_seen_at,?3) WHERE loop_id=?1"));
            TW_TRY(st.bind_all(*loop_id, p.serialize(), observed_at));
            TW_TRY(st.run());
        }
        return {};
    }

    if (close) {
        bool own_words = false;
        for (const auto& e : p.evidence)
            if (e.kind == "promise" && text::texts_loosely_equal(e.quote, evidence)) own_words = true;
        const bool can_close = (loop->status == "open" || loop->status == "aged") && !own_words &&
                               observed_at >= loop->first_seen_at && observed_at > p.user_status_at;
        if (can_close) {
            p.source_observed_at = observed_at;
            p.revision += 1;
            p.checked_at = now;
            p.add_evidence({snapshot_id, evidence, "completed"});
            auto st = TW_TRY(c.prepare(
                "UPDATE open_loops SET status='done',promise_json=?2,evidence_snapshot_ids=?3,"
                "close_evidence_snapshot_ids=?4,last_seen_at=MAX(last_seen_at,?5),state_updated_at=?5,"
                "state_revision=state_revision+1\n                WHERE loop_id=?1 AND canonical_id IS NULL AND status "
                "IN ('open','aged')"));
            TW_TRY(st.bind_all(*loop_id, p.serialize(), evidence_ids(p), nlohmann::json::array({snapshot_id}).dump(),
                               observed_at));
            TW_TRY(st.run());
        } else if (changed) {
            auto st = TW_TRY(c.prepare("UPDATE open_loops SET promise_json=?2 WHERE loop_id=?1"));
            TW_TRY(st.bind_all(*loop_id, p.serialize()));
            TW_TRY(st.run());
        }
        return {};
    }

    const std::optional<std::int64_t> due = starts_at ? starts_at : (loop ? loop->due_at : std::nullopt);
    p.source_observed_at = observed_at;
    const bool material =
        !loop || !text::texts_loosely_equal(evidence, loop->evidence) || due != loop->due_at;
    if (material) {
        p.checked_at = 0;
        p.revision += 1;
        p.next_review_at = now;  // up for review at once
    }
    p.add_evidence({snapshot_id, evidence, "promise"});
    if (!loop) {
        const std::string id = loop_id ? *loop_id : TW_TRY(new_uuid_v4());
        auto st = TW_TRY(c.prepare(
            "INSERT INTO open_loops(loop_id,summary,source_kind,person,due_at,status,confidence,first_seen_at,"
            "last_seen_at,state_updated_at,dedupe_key,kind,evidence,evidence_snapshot_ids,promise_json) "
            "VALUES(?1,?2,'promise',?3,?4,'open',0.9,?5,?5,?5,?6,'followup',?7,?8,?9)"));
        TW_TRY(st.bind_all(id, title, participants, due, observed_at, "promise:" + std::string(item_id), evidence,
                           evidence_ids(p), p.serialize()));
        TW_TRY(st.run());
        return {};
    }
    auto st = TW_TRY(c.prepare(
        "UPDATE open_loops SET source_kind='promise',last_seen_at=MAX(last_seen_at,?2),first_seen_at=MIN(first_seen_at,"
        "?2),promise_json=?3,evidence_snapshot_ids=?4,\n            status=CASE WHEN status='aged' AND canonical_id IS "
        "NULL AND ?2>last_seen_at THEN 'open' ELSE status END WHERE loop_id=?1"));
    TW_TRY(st.bind_all(*loop_id, observed_at, p.serialize(), evidence_ids(p)));
    TW_TRY(st.run());
    if (material) {
        auto up = TW_TRY(c.prepare(
            "UPDATE open_loops SET summary=?2,person=?3,evidence=?4,due_at=?5,state_updated_at=?6,"
            "state_revision=state_revision+1 WHERE loop_id=?1 AND status NOT IN ('done','dismissed')"));
        TW_TRY(up.bind_all(*loop_id, title, participants, evidence, due, observed_at));
        TW_TRY(up.run());
    }
    return {};
}

}  // namespace tarnwick::promises
