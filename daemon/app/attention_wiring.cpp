#include "daemon/app/attention_wiring.h"

#include <algorithm>

#include <date/tz.h>

#include <nlohmann/json.hpp>

#include "daemon/app/nudge_wiring.h"
#include "daemon/app/work_wiring.h"
#include "daemon/attention/tasks.h"
#include "daemon/calendar/source_app.h"
#include "daemon/db/db.h"
#include "daemon/loops/actions.h"
#include "daemon/loops/pass.h"
#include "daemon/loops/promises.h"
#include "daemon/loops/routes.h"
#include "daemon/loops/settings.h"
#include "daemon/loops/store.h"
#include "daemon/nudges/store.h"
#include "daemon/promises/work_admission.h"
#include "daemon/search/handle.h"
#include "daemon/search/hit.h"
#include "daemon/search/hybrid.h"
#include "daemon/work/evidence.h"
#include "daemon/work/executive.h"
#include "daemon/work/meeting_work.h"
#include "daemon/work/work_attention.h"

namespace tarnwick::app {

attention::ReportSources attention_report_sources() {
    attention::ReportSources s;
    s.list_open_promises = [](db::Connection& c, std::string_view filter, bool include_closed) {
        return loops::list_open_promises(c, filter, include_closed);
    };
    s.clip_promise_records = [](std::vector<db::PromiseRecord> list, std::size_t count) {
        return db::clip_promise_records(std::move(list), count);
    };
    s.admitted = [](db::Connection& c, std::string_view loop_id) -> Result<bool> {
        return !TW_TRY(work_admission::check_loop(c, loop_id)).has_value();
    };
    s.open_todos = [](db::Connection& c) -> Result<nlohmann::json> {
        // Every open one: the report picks those linked to the work it shows.
        auto listed = TW_TRY(loops::list_todos(c, 0, -1));
        return std::move(listed["todos"]);
    };
    s.newest_open_todos = [](db::Connection& c, std::int64_t limit) -> Result<nlohmann::json> {
        auto listed = TW_TRY(loops::list_todos(c, 0, limit));
        return std::move(listed["todos"]);
    };
    s.executive_packet = [](db::Connection& c, std::string_view filter, std::int64_t now,
                            std::int64_t limit) -> Result<nlohmann::json> {
        return executive::build_packet(c, work_services(), filter, now, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    };
    return s;
}

std::shared_ptr<const attention::RouteDeps> attention_route_deps() {
    auto d = std::make_shared<attention::RouteDeps>();
    d->report = attention_report_sources();
    d->create_todo_for_loop = [](db::Connection& c, std::string_view loop_id, std::int64_t now) {
        return loops::create_todo_for_loop(c, loop_id, now);
    };
    // The user's status change carries over to the linked to-dos.
    d->set_loop_status = [](db::Connection& c, std::string_view loop_id, std::string_view status, std::int64_t now) {
        return loops::set_loop_status(c, loop_id, status, now, true);
    };
    d->open_followups = [](db::Connection& c, std::int64_t limit) -> Result<std::vector<attention::FollowUp>> {
        std::vector<attention::FollowUp> out;
        for (auto& f : TW_TRY(loops::list_open_commitment_flags(c, limit)))
            out.push_back({std::move(f.kind), std::move(f.text), std::move(f.snapshot_id), std::move(f.period_key),
                           std::move(f.status), f.created_at});
        return out;
    };
    return d;
}

attention::MeetingSources meeting_sources(std::shared_ptr<search::SearchHandle> search) {
    attention::MeetingSources s;
    s.report = attention_report_sources();
    s.snapshot_candidates = [](db::Connection& c, std::string_view match, std::int64_t from, std::int64_t to,
                               std::int64_t limit) -> Result<std::vector<attention::CandidateRow>> {
        return search::snapshot_candidates_fts(c, match, from, to, limit);
    };
    s.meeting_work_packet = [](db::Connection& c, std::string_view item_id, const std::vector<std::string>& terms,
                               std::int64_t now) {
        return work_attention::select_for_meeting(c, work_services(), item_id, terms, now);
    };
    s.is_calendar_surface = [](const nlohmann::json& e) { return calendar::is_calendar_surface(e); };
    if (search && search->db)
        s.memory_search = [search](std::string_view query, std::size_t limit,
                                   std::int64_t now) -> Result<std::vector<attention::CandidateRow>> {
            return search->ppr ? search::deep_search(*search->db, search->vector, *search->ppr, query, limit, now)
                               : search::deep_search(*search->db, search->vector, query, limit, now);
        };
    return s;
}

attention::RecheckSources recheck_sources() {
    attention::RecheckSources s;
    s.todo_revision_stamp = [](db::Connection& c, std::int64_t id) { return loops::todo_revision_stamp(c, id); };
    s.deferred_until = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::int64_t>> {
        return TW_TRY(loops::load_work_settings(c, id)).deferred_until;
    };
    s.loop_checkin_current = [](db::Connection& c, std::optional<std::string_view> id, std::optional<std::int64_t> rev,
                                std::optional<std::int64_t> seen, std::optional<std::int64_t> due) -> Result<bool> {
        // A check-in without a loop names nothing that could still be open.
        if (!id) return false;
        return loops::loop_unchanged(c, *id, rev, seen, due);
    };
    // The evidence a nudge was written from must still show what it showed.
    s.evidence_checks_current = [](db::Connection& c, const nlohmann::json& meta, std::int64_t now) {
        return work_evidence::recheck_evidence(c, meta, now);
    };
    return s;
}

attention::PlanServices plan_services() {
    attention::PlanServices s;
    s.enqueue = [](db::Connection& c, const attention::PlannedNudge& n) {
        nudges::NewNudge row;
        row.nudge_id = n.nudge_id;
        row.kind = n.kind;
        row.dedupe_key = n.dedupe_key;
        row.scheduled_for = n.scheduled_for;
        row.title = n.title;
        row.body = n.body;
        row.deep_link = n.deep_link;
        row.created_at = n.created_at;
        row.meta_json = n.meta_json;
        return nudges::enqueue(c, row);
    };
    s.exists_with_dedupe_key = [](db::Connection& c, std::string_view key) {
        return nudges::exists_with_dedupe_key(c, key);
    };
    s.zone_warning = [](std::string_view source, std::optional<std::int64_t> offset,
                        std::int64_t starts_at) -> std::optional<std::string> {
        const date::time_zone* zone = nullptr;
        try {
            zone = date::current_zone();
        } catch (const std::exception&) {
            // Without the machine's zone no stored time can be vouched for.
            return std::string("the machine's time zone is unknown");
        }
        return executive::zone_warning(source, offset, starts_at, *zone);
    };
    // Promise follow-ups and work check-ins planned from the work selection.
    s.checkin_selection = [](db::Connection& c, std::int64_t now) -> Result<nlohmann::json> {
        const date::time_zone* zone = nullptr;
        try {
            zone = date::current_zone();
        } catch (const std::exception& e) {
            return fail(std::string("cannot find the local time zone: ") + e.what());
        }
        return work_attention::checkin_selection(c, work_services(), now, *zone);
    };
    s.plan_checkin_nudge = [](db::Connection& c, const nlohmann::json& selection, std::int64_t now,
                              std::string_view kind, bool promise_only) -> Result<bool> {
        work_attention::CheckinStore store;
        store.exists_with_dedupe_key = [](db::Connection& c, std::string_view key) {
            return nudges::exists_with_dedupe_key(c, key);
        };
        store.enqueue = [](db::Connection& c, const work_attention::CheckinNudge& n) {
            nudges::NewNudge row;
            row.nudge_id = n.nudge_id;
            row.kind = n.kind;
            row.dedupe_key = n.dedupe_key;
            row.scheduled_for = n.scheduled_for;
            row.title = n.title;
            row.body = n.body;
            if (!n.deep_link.empty()) row.deep_link = n.deep_link;
            if (!n.status.empty()) row.status = n.status;
            row.created_at = n.created_at;
            row.meta_json = n.meta_json;
            return nudges::enqueue(c, row);
        };
        store.active_meeting_start = [](db::Connection& c,
                                        std::string_view item_id) -> Result<std::optional<std::int64_t>> {
            auto st = TW_TRY(c.cached("SELECT starts_at FROM attention_items WHERE item_id=?1 AND status='active'"));
            TW_TRY(st.bind_all(item_id));
            if (!TW_TRY(st.step())) return std::optional<std::int64_t>();
            return TW_TRY(st.opt_int64(0));
        };
        store.new_id = [] { return nudges::new_nudge_id(); };
        return work_attention::plan_checkin_nudge(c, selection, store, now, kind, promise_only);
    };
    return s;
}

std::function<Result<void>()> attention_upkeep(std::shared_ptr<db::Db> db,
                                               std::shared_ptr<const loops::PassOptions> loop_options,
                                               std::function<std::int64_t()> now, std::function<bool()> briefs_enabled,
                                               std::filesystem::path identity_file) {
    auto plan = std::make_shared<const attention::PlanServices>(plan_services());
    return [db, loop_options, now, briefs_enabled, identity_file, plan]() -> Result<void> {
        TW_TRY(loops::upkeep(*db, *loop_options));
        const bool briefs = briefs_enabled && briefs_enabled();
        const auto me = identity::read_user_names_and_emails_at(identity_file);
        return tasks::plan_meeting_and_checkin_nudges(*db, now(), me, briefs, *plan);
    };
}

void add_attention_services(nudges::Services& services, std::shared_ptr<search::SearchHandle> search,
                            std::shared_ptr<const Clock> clock) {
    auto sources = std::make_shared<const attention::MeetingSources>(meeting_sources(std::move(search)));
    services.meeting_brief = [sources](db::Db& db, std::string_view item_id, bool test, std::int64_t now) {
        return attention::prepare_meeting_brief(db, *sources, item_id, test, now);
    };
    auto recheck = std::make_shared<const attention::RecheckSources>(recheck_sources());
    services.item_versions_current = [recheck](db::Connection& c, const nlohmann::json& meta, std::int64_t now) {
        return attention::item_versions_current(c, *recheck, meta, now);
    };
    services.nudge_still_relevant = [recheck](db::Connection& c, std::string_view nudge_id, std::int64_t now) {
        return attention::nudge_still_relevant(c, *recheck, nudge_id, now);
    };
    auto checkin = std::make_shared<tasks::CheckinSources>();
    checkin->recheck = recheck_sources();
    checkin->report = attention_report_sources();
    checkin->open_loop_record = [](db::Connection& c,
                                   std::string_view loop_id) -> Result<std::optional<nlohmann::json>> {
        for (const auto& loop : TW_TRY(loops::list_open_loops(c, 100)))
            if (loop.loop_id == loop_id) return std::optional<nlohmann::json>(loops::loop_record_json(loop));
        return std::optional<nlohmann::json>();
    };
    services.work_checkin_context = [checkin, clock](db::Db& db, const nudges::NudgeRow& row) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
        return tasks::work_checkin_packet(db, *checkin, row.nudge_id, row.meta_json, now);
    };
}

}  // namespace tarnwick::app
