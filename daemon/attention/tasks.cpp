#include "daemon/attention/tasks.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "daemon/db/db.h"
#include "daemon/db/loop_duplicates.h"
#include "daemon/db/timetrack_email.h"

namespace tarnwick::tasks {

namespace {

using nlohmann::json;

// A promise's document that is not JSON keeps its text: the loop still
// closes, since the user ticked its to-do off.
constexpr const char* kCloseTickedPromises =
    "UPDATE open_loops SET status='done',state_revision=state_revision+1,\n"
    "promise_json=CASE WHEN json_valid(promise_json) THEN json_set(promise_json,'$.revision',"
    "json_extract(promise_json,'$.revision')+1,'$.user_status_at',?1) ELSE promise_json END\n"
    "WHERE promise_json IS NOT NULL AND status='open' AND todo_id IS NOT NULL\n"
    "AND EXISTS (SELECT 1 FROM todos t WHERE t.todo_id=open_loops.todo_id AND t.done=1)";

// Members of a nudge's meta document; a document that is not JSON has none.
#define TW_META(key) "(CASE WHEN json_valid(nudges.meta_json) THEN json_extract(nudges.meta_json,'$." key "') END)"
constexpr const char* kStaleFollowups =
    "UPDATE nudges SET status='dismissed'\n"
    "WHERE kind='promise_followup' AND status IN ('pending','processing','ready')\n"
    "AND (CAST(" TW_META("expires_at") " AS INTEGER)<=?1\n"
    "  OR NOT EXISTS (SELECT 1 FROM open_loops l WHERE l.loop_id=" TW_META("loop_id") "\n"
    "    AND l.status='open' AND json_valid(l.promise_json)\n"
    "    AND json_extract(l.promise_json,'$.revision')=" TW_META("revision") "\n"
    "    AND (" TW_META("meeting_start") " IS NULL OR EXISTS (SELECT 1 FROM attention_items a\n"
    "      WHERE a.item_id=" TW_META("meeting_id") " AND a.status='active'\n"
    "      AND a.starts_at=" TW_META("meeting_start") "))))";
#undef TW_META

constexpr const char* kAgeLoops =
    "UPDATE open_loops SET status='aged' WHERE canonical_id IS NULL AND status='open' AND promise_json IS NULL\n"
    "AND source_kind!='task_observed'\n"
    "AND last_seen_at < ?1 - CASE WHEN source_kind='task_same_day' THEN 86400 WHEN kind='project' THEN 2592000 "
    "ELSE 259200 END\n"
    "AND (due_at IS NULL OR due_at < ?1-86400)";

constexpr const char* kCheckinBudget =
    "SELECT COUNT(*),COALESCE(MAX(created_at),0) FROM nudges WHERE kind='work_checkin' AND created_at>?1";

constexpr const char* kEndedMeetings =
    "SELECT item_id,title,ends_at FROM attention_items WHERE kind='event' AND status='active'\n"
    "AND NOT (instr(lower(evidence),'appointment schedule:')>0 AND trim(participants)='')\n"
    "AND ends_at BETWEEN ?1-3600 AND ?1-300 AND observed_at>?1-172800 ORDER BY ends_at DESC LIMIT 3";

constexpr const char* kLedgerWindow =
    "SELECT app,domain,SUM(seconds) FROM time_ledger WHERE hour_ts>=?1 AND hour_ts<=?2 GROUP BY app,domain";

Result<std::int64_t> run(db::Connection& c, const char* sql, std::int64_t now) {
    auto st = TW_TRY(c.cached(sql));
    TW_TRY(st.bind_all(now));
    return st.run();
}

// Whether the check-in budget leaves room: at most two in a rolling day,
// and none within 90 minutes of the last.
Result<bool> checkin_room(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.cached(kCheckinBudget));
    TW_TRY(st.bind_all(now - 86400));
    if (!TW_TRY(st.step())) return true;
    const auto count = TW_TRY(st.int64(0));
    const auto latest = TW_TRY(st.int64(1));
    return !(count > kCheckinsPerDay || (latest > 0 && latest > now - kCheckinGap));
}

struct Ended {
    std::string item_id, title;
    std::int64_t ends_at = 0;
};

Result<std::vector<Ended>> ended_meetings(db::Connection& c, std::int64_t now) {
    auto st = TW_TRY(c.cached(kEndedMeetings));
    TW_TRY(st.bind_all(now));
    std::vector<Ended> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.int64(2))});
    return out;
}

Result<bool> exists(db::Connection& c, const attention::PlanServices& s, const std::string& key) {
    if (!s.exists_with_dedupe_key) return fail("the nudge store is not available");
    return s.exists_with_dedupe_key(c, key);
}

// Step 7: at most one after-meeting check-in is attempted; true when one was.
Result<bool> after_meeting(db::Connection& c, const attention::PlanServices& s, std::int64_t now) {
    for (const auto& m : TW_TRY(ended_meetings(c, now))) {
        const std::string key = "after_meeting:" + m.item_id + ":" + std::to_string(m.ends_at);
        if (TW_TRY(exists(c, s, key))) continue;
        json meta = {{"ends_at", m.ends_at},
                     {"expires_at", m.ends_at + 3600},
                     {"item_id", m.item_id},
                     {"reason", "after_meeting"},
                     {"title", m.title}};
        TW_TRY(enqueue_work_checkin(c, s, now, key, "Follow up on " + m.title, meta));
        return true;
    }
    return false;
}

// Step 9: one check-in a UTC day once e-mail filled two of the last six
// hour buckets.
Result<void> email_time(db::Connection& c, const attention::PlanServices& s, std::int64_t now) {
    const std::int64_t hour = now - ((now % 3600) + 3600) % 3600;
    const std::int64_t window_start = hour - 18000;
    std::vector<timetrack::TimeRow> rows;
    {
        auto st = TW_TRY(c.cached(kLedgerWindow));
        TW_TRY(st.bind_all(window_start, hour));
        while (TW_TRY(st.step()))
            rows.push_back({TW_TRY(st.opt_text(0)).value_or(""), TW_TRY(st.opt_text(1)).value_or(""),
                            TW_TRY(st.opt_real(2)).value_or(0.0)});
    }
    const double seconds = timetrack::email_seconds(rows);
    if (seconds < kEmailSeconds) return {};
    const std::int64_t day = now >= 0 ? now / 86400 : -((-now + 86399) / 86400);
    const std::string key = "email_time:" + std::to_string(day);
    if (TW_TRY(exists(c, s, key))) return {};
    json meta = {{"email_minutes", static_cast<std::int64_t>(seconds / 60)},
                 {"expires_at", now + 3600},
                 {"reason", "time_pattern"},
                 {"window_end", now},
                 {"window_start", window_start}};
    return enqueue_work_checkin(c, s, now, key, "A check on your email time", meta);
}

}  // namespace

Result<void> enqueue_work_checkin(db::Connection& c, const attention::PlanServices& services, std::int64_t now,
                                  std::string_view dedupe_key, std::string_view title, const json& meta) {
    if (!services.enqueue) return fail("the nudge store is not available");
    attention::PlannedNudge n;
    n.nudge_id = TW_TRY(new_uuid_v4());
    n.kind = "work_checkin";
    n.dedupe_key = std::string(dedupe_key);
    n.scheduled_for = n.created_at = now;
    n.title = std::string(title);
    n.meta_json = meta.dump();
    TW_TRY(services.enqueue(c, n));
    return {};
}

Result<void> plan_meeting_and_checkin_nudges(db::Db& db, std::int64_t now, const identity::UserIdentity& me,
                                             bool briefs_enabled, const attention::PlanServices& services) {
    // Each step holds the writer only for its own statements; the work
    // selection, which lists every obligation, is read and worked out on a
    // reader in between, so that a long to-do list never stalls the writes of
    // capture and the routes.
    const auto checkin = [&](std::string_view kind, bool promise_only) -> Result<bool> {
        if (!services.plan_checkin_nudge) return false;
        nlohmann::json selection;
        if (services.checkin_selection)
            selection = TW_TRY(db.scan([&](db::Connection& c) { return services.checkin_selection(c, now); }));
        return db.write([&](db::Connection& c) {
            return services.plan_checkin_nudge(c, selection, now, kind, promise_only);
        });
    };
    TW_TRY(db.write([&](db::Connection& c) -> Result<void> {
        TW_TRY(run(c, kCloseTickedPromises, now));
        TW_TRY(run(c, kStaleFollowups, now));
        return {};
    }));
    TW_TRY(checkin("promise_followup", true));
    const bool room = TW_TRY(db.write([&](db::Connection& c) -> Result<bool> {
        TW_TRY(db::consolidate_duplicates(c, now, me));
        TW_TRY(run(c, kAgeLoops, now));
        return checkin_room(c, now);
    }));
    if (room) {
        bool done = TW_TRY(db.write([&](db::Connection& c) { return after_meeting(c, services, now); }));
        if (!done) done = TW_TRY(checkin("work_checkin", false));
        if (!done) TW_TRY(db.write([&](db::Connection& c) { return email_time(c, services, now); }));
    }
    return db.write(
        [&](db::Connection& c) { return attention::plan_meeting_briefs(c, now, me, briefs_enabled, services); });
}

Result<std::string> build_work_checkin_packet(db::Connection& c, const CheckinSources& sources,
                                              std::string_view nudge_id, std::string_view meta_json,
                                              std::int64_t now) {
    if (!TW_TRY(attention::nudge_still_relevant(c, sources.recheck, nudge_id, now)))
        return fail("check-in no longer relevant");
    json trigger = json::parse(meta_json, nullptr, false);
    if (trigger.is_discarded()) return fail("nudge meta_json is not JSON", "parse");
    const json* reason = trigger.is_object() && trigger.contains("reason") ? &trigger["reason"] : nullptr;
    const std::string kind = reason && reason->is_string() ? reason->get<std::string>() : "";
    if (kind == "executive_work") {
        const auto it = trigger.find("executive_packet");
        return (it == trigger.end() ? json() : *it).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    json context;
    if (kind == "task") {
        const auto loop_id = trigger.find("loop_id");
        std::optional<json> record;
        if (loop_id != trigger.end() && loop_id->is_string() && sources.open_loop_record)
            record = TW_TRY(sources.open_loop_record(c, loop_id->get<std::string>()));
        if (!record) return fail("task not available");
        context = {{"note", kTaskNote}, {"task", std::move(*record)}};
    } else if (kind == "manual_task") {
        const auto task = trigger.find("task");
        context = {{"note", kManualTaskNote}, {"task", task == trigger.end() ? json() : *task}};
    } else if (kind == "time_pattern") {
        context = {{"note", kTimePatternNote}};
    } else if (kind == "after_meeting") {
        const auto title = trigger.find("title");
        const std::string query = title != trigger.end() && title->is_string() ? title->get<std::string>() : "";
        context = {{"note", kAfterMeetingNote},
                   {"observed_context", TW_TRY(attention::attention_items_report(c, sources.report, query, now, 12))}};
    } else {
        return fail("unknown work check-in");
    }
    return json{{"context", std::move(context)}, {"now", now}, {"trigger", std::move(trigger)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> work_checkin_packet(db::Db& db, const CheckinSources& sources, std::string_view nudge_id,
                                        std::string_view meta_json, std::int64_t now) {
    return db.scan([&](db::Connection& c) { return build_work_checkin_packet(c, sources, nudge_id, meta_json, now); });
}

}  // namespace tarnwick::tasks
