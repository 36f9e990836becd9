#include "daemon/promises/tracking.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "core/text/match_text.h"
#include "daemon/db/commitments.h"
#include "daemon/db/loop_duplicates.h"
#include "daemon/db/snapshot_reads.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::promises {

namespace {

std::string evidence_ids(const db::PromiseState& p) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : p.evidence) a.push_back(e.snapshot_id);
    return a.dump();
}

// Step three of finding the loop: a recent promise that is the same
// commitment as the item, open ones first, then aged, then the rest.
Result<std::optional<std::string>> same_recent_promise(db::Connection& c, const db::LoopView& item,
                                                       const db::SelfNames& self) {
    auto st = TW_TRY(c.prepare(
        "SELECT l.loop_id,l.summary,l.evidence,COALESCE(l.person,''),l.first_seen_at,l.last_seen_at,l.due_at,"
        "l.promise_json,\n"
        "                COALESCE((SELECT s.url FROM snapshots s WHERE "
        "s.snapshot_id=json_extract(l.evidence_snapshot_ids,'$[0]')),''),\n"
        "                (SELECT json_group_array(a.summary) FROM open_loops a WHERE a.canonical_id=l.loop_id)\n"
        "           FROM open_loops l\n"
        "          WHERE l.canonical_id IS NULL AND l.promise_json IS NOT NULL\n"
        "            AND l.last_seen_at >= ?1 - ?2 AND l.first_seen_at <= ?1 + ?2\n"
        "          ORDER BY CASE l.status WHEN 'open' THEN 0 WHEN 'aged' THEN 1 ELSE 2 END, l.last_seen_at DESC"));
    TW_TRY(st.bind_all(item.first_seen_at, std::int64_t{1209600}));
    while (TW_TRY(st.step())) {
        db::LoopView v;
        v.titles.push_back(TW_TRY(st.text(1)));
        v.evidence_texts.push_back(TW_TRY(st.text(2)));
        v.person = TW_TRY(st.text(3));
        v.first_seen_at = TW_TRY(st.int64(4));
        v.last_seen_at = TW_TRY(st.int64(5));
        v.due_at = TW_TRY(st.opt_int64(6));
        for (auto& q : db::evidence_quotes(TW_TRY(st.opt_text(7)).value_or(""))) v.evidence_texts.push_back(std::move(q));
        v.url = TW_TRY(st.text(8));
        // An alias list that does not read gives no aliases.
        const auto aliases = nlohmann::json::parse(TW_TRY(st.opt_text(9)).value_or("[]"), nullptr, false);
        if (aliases.is_array())
            for (const auto& a : aliases)
                if (a.is_string()) v.titles.push_back(a.get<std::string>());
        if (db::loops_match(v, item, self)) return std::optional<std::string>(TW_TRY(st.text(0)));
    }
    return std::optional<std::string>();
}

void send(const TrackServices& s, std::string_view name, std::vector<std::pair<std::string, std::string>> props) {
    if (s.event) s.event(name, std::move(props));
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
                              db::PromiseOwner owner, std::int64_t now, const TrackServices& services) {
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
    std::string address;
    if (auto place = TW_TRY(db::snapshot_place(c, snapshot_id))) address = place->url.value_or("");
    // The loop that follows the item: linked, a consolidator loop that says
    // the same thing, or a recent promise about the same commitment.
    std::optional<std::string> loop_id = TW_TRY(promise_loop_for_attention(c, item_id));
    if (!loop_id) {
        auto st = TW_TRY(c.prepare(
            "SELECT loop_id FROM open_loops WHERE canonical_id IS NULL AND promise_json IS NULL AND dedupe_key=?1 AND "
            "lower(COALESCE(person,''))=lower(?2)"));
        TW_TRY(st.bind_all(text::normalize_match_text(title), participants));
        if (TW_TRY(st.step())) loop_id = TW_TRY(st.text(0));
    }
    if (!loop_id) {
        db::LoopView item;
        item.due_at = starts_at;
        item.titles = {title};
        item.evidence_texts = {evidence};
        item.person = participants;
        item.url = address;
        item.first_seen_at = item.last_seen_at = observed_at;
        loop_id = TW_TRY(same_recent_promise(c, item, TW_TRY(db::infer_self_names(c, services.me))));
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
        if (const auto refusal = TW_TRY(work_admission::admit(c, snapshot_id, title, evidence))) {
            send(services, "task_refused",
                 {{"source_kind", "promise"},
                  {"app", db::snapshot_app_or_empty(c, snapshot_id)},
                  {"reason", std::string(work_admission::refusal_name(*refusal))}});
            return {};
        }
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
            if (TW_TRY(st.run()) > 0) send(services, "task_auto_closed", {{"source_kind", "promise"}, {"by", "extraction"}});
        } else if (changed) {
            auto st = TW_TRY(c.prepare("UPDATE open_loops SET promise_json=?2 WHERE loop_id=?1"));
            TW_TRY(st.bind_all(*loop_id, p.serialize()));
            TW_TRY(st.run());
        }
        return {};
    }

    // The due time: the item's start, else the loop's own, else for a new
    // promise the deadline its quote names; the user's setting wins.
    std::optional<std::int64_t> candidate = starts_at;
    if (!candidate && loop) candidate = loop->due_at;
    if (!candidate && !loop && services.due_from_text) candidate = TW_TRY(services.due_from_text(c, snapshot_id, evidence));
    auto effective = [&](std::optional<std::int64_t> d) -> Result<std::optional<std::int64_t>> {
        if (!services.effective_due || !loop_id) return d;
        return services.effective_due(c, *loop_id, d);
    };
    const std::optional<std::int64_t> due = TW_TRY(effective(candidate));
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
        send(services, "task_created",
             {{"source_kind", "promise"}, {"app", db::snapshot_app_or_empty(c, snapshot_id)}, {"has_due", due ? "true" : "false"}});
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
        TW_TRY(up.bind_all(*loop_id, title, participants, evidence, TW_TRY(effective(candidate)), observed_at));
        TW_TRY(up.run());
    }
    return {};
}

}  // namespace tarnwick::promises
