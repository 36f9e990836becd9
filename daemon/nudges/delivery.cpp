#include "daemon/nudges/delivery.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/nudges/local_time.h"
#include "daemon/server/reply.h"
#include "daemon/db/open_loop_reads.h"

namespace tarnwick::nudges {

namespace {

// Conditions a meeting, commitment or promise nudge must still meet to be
// shown; ?N is the time of showing. Written against the `nudges` table.
std::string source_conditions(int now_param) {
    const std::string now = fmt::format("?{}", now_param);
    const std::string not_open_slot =
        "NOT (instr(lower({0}.evidence), 'appointment schedule:') > 0 AND trim({0}.participants) = '')";
    return fmt::format(
        "(nudges.kind NOT IN ('meeting_prep', 'commitment_followup') OR EXISTS (SELECT 1 FROM attention_items a "
        "WHERE a.item_id = json_extract(nudges.meta_json, '$.item_id') AND a.status = 'active' AND {1} "
        "AND a.starts_at > {0} AND a.starts_at = CAST(json_extract(nudges.meta_json, '$.starts_at') AS INTEGER))) "
        "AND (nudges.kind != 'promise_followup' OR (CAST(json_extract(nudges.meta_json, '$.expires_at') AS INTEGER) "
        "> {0} AND EXISTS (SELECT 1 FROM open_loops l WHERE l.loop_id = json_extract(nudges.meta_json, '$.loop_id') "
        "AND l.status = 'open' AND json_extract(l.promise_json, '$.revision') = json_extract(nudges.meta_json, "
        "'$.revision') AND NOT EXISTS (SELECT 1 FROM todos t WHERE t.todo_id = l.todo_id AND t.done = 1)) AND "
        "(json_extract(nudges.meta_json, '$.meeting_start') IS NULL OR EXISTS (SELECT 1 FROM attention_items m "
        "WHERE m.item_id = json_extract(nudges.meta_json, '$.meeting_id') AND m.status = 'active' AND {2} AND "
        "m.starts_at = json_extract(nudges.meta_json, '$.meeting_start')))))",
        now, fmt::format(fmt::runtime(not_open_slot), "a"), fmt::format(fmt::runtime(not_open_slot), "m"));
}

bool has_records(const nlohmann::json& meta) {
    if (!meta.is_object()) return false;
    for (const char* k : {"attention_selection", "work_versions", "event_versions"}) {
        auto it = meta.find(k);
        if (it == meta.end() || it->is_null()) continue;
        if ((it->is_array() || it->is_object()) && it->empty()) continue;
        return true;
    }
    return false;
}

Result<nlohmann::json> parse_meta(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail(fmt::format("nudge meta_json is not JSON: {}", text.substr(0, 80)), "parse");
    return j;
}

Result<bool> still_relevant(const Services& s, db::Connection& c, std::string_view id, std::int64_t now) {
    if (s.nudge_still_relevant) return s.nudge_still_relevant(c, id, now);
    auto st = TW_TRY(c.cached("SELECT kind FROM nudges WHERE nudge_id = ?1"));
    TW_TRY(st.bind(1, id));
    if (!TW_TRY(st.step())) return false;
    return TW_TRY(st.text(0)) != "work_checkin";
}

std::optional<std::int64_t> json_i64(const nlohmann::json& meta, const char* key) {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

Result<bool> item_versions_current(const Services& s, db::Connection& c, const nlohmann::json& meta,
                                   std::int64_t now) {
    if (s.item_versions_current) return s.item_versions_current(c, meta, now);
    return !has_records(meta);
}

Result<bool> nudge_by_id(const Services& s, db::Connection& c, std::string_view nudge_id, std::int64_t now) {
    auto st = TW_TRY(c.cached("SELECT kind,scheduled_for,meta_json FROM nudges WHERE nudge_id=?1"));
    TW_TRY(st.bind(1, nudge_id));
    if (!TW_TRY(st.step())) return fail("Query returned no rows", "not_found");
    std::string kind = TW_TRY(st.text(0));
    std::int64_t scheduled_for = TW_TRY(st.int64(1));
    nlohmann::json meta = TW_TRY(parse_meta(TW_TRY(st.text(2))));
    st = db::Statement();
    if (!in_delivery_window(kind, scheduled_for, meta, now)) return false;
    return item_versions_current(s, c, meta, now);
}

Result<std::int64_t> sweep_stale_ready(const Services& s, db::Connection& c, const NowFn& now_fn) {
    const std::int64_t now = now_fn();
    struct Ready {
        std::string id, kind, meta;
        std::int64_t scheduled_for;
    };
    std::vector<Ready> rows;
    {
        auto st = TW_TRY(c.prepare("SELECT nudge_id,kind,scheduled_for,meta_json FROM nudges WHERE status='ready'"));
        while (TW_TRY(st.step())) {
            Ready r;
            r.id = TW_TRY(st.text(0));
            r.kind = TW_TRY(st.text(1));
            r.scheduled_for = TW_TRY(st.int64(2));
            r.meta = TW_TRY(st.text(3));
            rows.push_back(std::move(r));
        }
    }
    std::int64_t changed = 0;
    for (const auto& r : rows) {
        nlohmann::json meta = TW_TRY(parse_meta(r.meta));
        if (TW_TRY(nudge_by_id(s, c, r.id, now))) continue;
        std::int64_t retries = 0;
        if (auto v = json_i64(meta, "state_retries"); v && *v >= 0) retries = *v;
        const bool brief = r.kind == "morning_brief" || r.kind == "evening_wrap";
        if (brief && retries < 2 && in_delivery_window(r.kind, r.scheduled_for, meta, now)) {
            auto st = TW_TRY(c.cached(
                "UPDATE nudges SET status='pending',title='',body='',sent_at=NULL,meta_json=json_set(json_remove("
                "meta_json,'$.work_versions','$.event_versions','$.source_snapshot_ids'),'$.state_retries',?2) "
                "WHERE nudge_id=?1 AND status='ready'"));
            TW_TRY(st.bind_all(r.id, retries + 1));
            changed += TW_TRY(st.run());
        } else {
            auto st = TW_TRY(c.cached(
                "UPDATE nudges SET status='skipped',meta_json=json_set(meta_json,'$.skip_reason',"
                "'state_or_delivery_window_changed') WHERE nudge_id=?1 AND status='ready'"));
            TW_TRY(st.bind(1, r.id));
            changed += TW_TRY(st.run());
        }
    }
    const std::int64_t later = now_fn();
    auto st = TW_TRY(c.cached(
        "UPDATE nudges SET status = 'dismissed', dismissed_at = ?1, meta_json = json_set(COALESCE(meta_json, '{}'), "
        "'$.skip_reason', 'stale_undelivered') WHERE status = 'ready' AND COALESCE(sent_at, scheduled_for) < ?2"));
    TW_TRY(st.bind_all(later, later - 43200));
    changed += TW_TRY(st.run());
    return changed;
}

Result<std::vector<NudgeRow>> ready_unseen_nudges(const Services& s, db::Connection& c, std::int64_t now) {
    std::vector<NudgeRow> candidates;
    {
        auto st = TW_TRY(c.cached(fmt::format(
            "SELECT {} FROM nudges WHERE status = 'ready' AND COALESCE(sent_at, scheduled_for) >= ?1 AND {} "
            "ORDER BY COALESCE(sent_at, scheduled_for) ASC, nudge_id ASC",
            kNudgeColumns, source_conditions(2))));
        TW_TRY(st.bind_all(now - 43200, now));
        while (TW_TRY(st.step())) candidates.push_back(TW_TRY(map_nudge_row(st)));
    }
    std::vector<NudgeRow> out;
    for (auto& row : candidates) {
        // A check that fails drops the nudge as well.
        auto current = nudge_by_id(s, c, row.nudge_id, now);
        if (!current || !*current) continue;
        auto relevant = still_relevant(s, c, row.nudge_id, now);
        if (!relevant || !*relevant) continue;
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::vector<NudgeRow>> list_nudges(db::Connection& c, bool include_dismissed, std::uint64_t limit) {
    auto st = TW_TRY(c.cached(fmt::format(
        "SELECT {} FROM nudges WHERE status IN ('ready', 'seen') OR (?1 AND status = 'dismissed') "
        "ORDER BY COALESCE(sent_at, scheduled_for) DESC, nudge_id DESC LIMIT ?2",
        kNudgeColumns)));
    const std::int64_t lim = limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(limit);
    TW_TRY(st.bind_all(std::int64_t{include_dismissed ? 1 : 0}, lim));
    std::vector<NudgeRow> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(map_nudge_row(st)));
    return out;
}

Result<void> append_chat_turn(db::Connection& c, const std::optional<std::string>& thread_id, std::string_view role,
                              std::string_view content, std::int64_t created_at, std::string_view origin) {
    std::string_view trimmed = text::trim_ws(content);
    if (trimmed.empty()) return {};
    auto st = TW_TRY(c.cached(
        "INSERT INTO chat_turns (thread_id, role, content, created_at, consumed, origin)\n"
        "         VALUES (?1, ?2, ?3, ?4, 0, ?5)"));
    TW_TRY(st.bind_all(thread_id, role, trimmed, created_at, origin));
    TW_TRY(st.run());
    return {};
}

Result<bool> record_delivery(const Services& s, db::Connection& c, std::string_view nudge_id,
                             const std::optional<std::string>& rendered_text, const NowFn& now_fn) {
    if (rendered_text && (text::trim_ws(*rendered_text).empty() || rendered_text->size() > kMaxDeliveryText))
        return fail(kDeliveryTextError, std::string(server::kBadRequestCode));
    auto tx = TW_TRY(db::Transaction::begin(c, "BEGIN IMMEDIATE"));
    {
        auto st = TW_TRY(c.cached("SELECT EXISTS(SELECT 1 FROM nudges WHERE nudge_id=?1)"));
        TW_TRY(st.bind(1, nudge_id));
        TW_TRY(st.step());
        if (TW_TRY(st.int64(0)) == 0) return false;
    }
    if (!TW_TRY(nudge_by_id(s, c, nudge_id, now_fn()))) return false;
    if (!TW_TRY(still_relevant(s, c, nudge_id, now_fn()))) return false;
    {
        auto st = TW_TRY(c.cached(fmt::format(
            "UPDATE nudges SET status = 'seen', seen_at = ?2 WHERE nudge_id = ?1 AND status = 'ready' AND {}",
            source_conditions(2))));
        TW_TRY(st.bind_all(nudge_id, now_fn()));
        if (TW_TRY(st.run()) == 0) return false;
    }
    std::string kind, title, body, meta_text;
    std::int64_t seen_at = 0;
    {
        auto st = TW_TRY(c.cached("SELECT kind,title,body,meta_json,seen_at FROM nudges WHERE nudge_id=?1"));
        TW_TRY(st.bind(1, nudge_id));
        if (!TW_TRY(st.step())) return fail("Query returned no rows", "not_found");
        kind = TW_TRY(st.text(0));
        title = TW_TRY(st.text(1));
        body = TW_TRY(st.text(2));
        meta_text = TW_TRY(st.text(3));
        seen_at = TW_TRY(st.int64(4));
    }
    nlohmann::json meta = TW_TRY(parse_meta(meta_text));
    std::string delivered;
    std::string fidelity;
    if (rendered_text) {
        delivered = std::string(text::trim_ws(*rendered_text));
        fidelity = "rendered";
    } else {
        std::string_view b = text::trim_ws(body);
        delivered = std::string(b.empty() ? text::trim_ws(title) : b);
        fidelity = "stored_copy";
    }
    std::vector<std::string> ids;
    if (meta.is_object()) {
        if (auto it = meta.find("source_snapshot_ids"); it != meta.end() && it->is_array())
            for (const auto& v : *it)
                if (v.is_string()) ids.push_back(v.get<std::string>());
        for (const char* key : {"item_id", "meeting_id"}) {
            auto it = meta.find(key);
            if (it == meta.end() || !it->is_string()) continue;
            auto st = TW_TRY(c.cached("SELECT source_snapshot_id FROM attention_items WHERE item_id=?1"));
            TW_TRY(st.bind(1, it->get<std::string>()));
            if (TW_TRY(st.step())) ids.push_back(TW_TRY(st.text(0)));
        }
        if (auto it = meta.find("loop_id"); it != meta.end() && it->is_string()) {
            for (auto& id : TW_TRY(db::loop_evidence_snapshot_ids(c, it->get<std::string>()))) ids.push_back(std::move(id));
        }
        if (auto it = meta.find("source_snapshot_id"); it != meta.end() && it->is_string())
            ids.push_back(it->get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::string thread = "nudge-" + std::string(nudge_id);
    nlohmann::json doc{{"text", delivered},
                       {"at", seen_at},
                       {"fidelity", fidelity},
                       {"source_snapshot_ids", ids},
                       {"thread_id", thread}};
    {
        auto st = TW_TRY(c.cached("UPDATE nudges SET meta_json=json_set(meta_json,'$.delivery',json(?2)) WHERE nudge_id=?1"));
        TW_TRY(st.bind_all(nudge_id, doc.dump()));
        TW_TRY(st.run());
    }
    if (s.mark_shown) TW_TRY(s.mark_shown(c, meta, delivered, seen_at));
    const std::string content = fmt::format("Nudge kind: {}\nTitle: {}\nSource snapshot IDs: {}\n\n{}", kind, title,
                                            nlohmann::json(ids).dump(), delivered);
    TW_TRY(append_chat_turn(c, thread, "assistant", content, seen_at, "nudge"));
    TW_TRY(tx.commit());
    return true;
}

Result<std::string> brief_work_items(const Services& s, db::Connection& c, std::string_view kind,
                                     std::int64_t scheduled_for) {
    if (!s.load_with_last_shown) return std::string("{}");
    auto packet = TW_TRY(s.load_with_last_shown(c, scheduled_for, kind, 4));
    return packet.dump();
}

Result<std::string> followup_context(const Services& s, db::Connection& c, const NudgeRow& row, std::int64_t now) {
    nlohmann::json meta = TW_TRY(parse_meta(row.meta_json));
    const bool executive = meta.is_object() && meta.contains("reason") && meta["reason"].is_string() &&
                           meta["reason"].get<std::string>() == "executive_work";
    if (executive) {
        auto expires = json_i64(meta, "expires_at");
        if (!expires || now >= *expires) return fail("work changed or expired");
        if (!TW_TRY(item_versions_current(s, c, meta, now))) return fail("work changed or expired");
        auto it = meta.find("executive_packet");
        return it == meta.end() ? std::string("null") : it->dump();
    }
    const char* refusal = "promise is no longer due or its review changed";
    if (!meta.is_object()) return fail(refusal);
    auto loop = meta.find("loop_id");
    auto revision = json_i64(meta, "revision");
    if (loop == meta.end() || !loop->is_string() || !revision) return fail(refusal);
    if (!s.open_promise_todo_json) return fail(refusal);
    auto todo = TW_TRY(s.open_promise_todo_json(c, loop->get<std::string>(), *revision));
    if (!todo) return fail(refusal);
    auto expires = json_i64(meta, "expires_at");
    if (!expires || now >= *expires) return fail(refusal);
    return *todo;
}

Result<nlohmann::json> checkin_work_items(const Services& s, db::Connection& c, std::int64_t now) {
    if (!s.load_with_last_shown) return nlohmann::json::object();
    return s.load_with_last_shown(c, now, "work_checkin", 4);
}

Result<nlohmann::json> attach_evidence_bundles(const Services& s, db::Connection& c, nlohmann::json plan,
                                               std::int64_t now) {
    nlohmann::json bundles = nlohmann::json::array();
    if (s.gather_bundles) bundles = TW_TRY(s.gather_bundles(c, plan, now));
    if (!bundles.is_array()) return fail("evidence bundles are not an array");
    if (!plan.is_object()) plan = nlohmann::json::object();
    plan["evidence_bundles"] = std::move(bundles);
    return plan;
}

}  // namespace tarnwick::nudges
