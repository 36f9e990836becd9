#include "daemon/app/attention_wiring.h"

#include <nlohmann/json.hpp>

#include "daemon/loops/actions.h"
#include "daemon/loops/promises.h"
#include "daemon/loops/routes.h"
#include "daemon/loops/store.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::app {

attention::ReportSources attention_report_sources() {
    attention::ReportSources s;
    s.list_open_promises = [](db::Connection& c, std::string_view filter, bool include_closed) {
        return loops::list_open_promises(c, filter, include_closed);
    };
    s.clip_promise_records = [](std::vector<db::PromiseRecord> list, std::size_t count) {
        return loops::clip_promise_views(std::move(list), count);
    };
    s.admitted = [](db::Connection& c, std::string_view loop_id) -> Result<bool> {
        return !TW_TRY(work_admission::check_loop(c, loop_id)).has_value();
    };
    s.open_todos = [](db::Connection& c) -> Result<nlohmann::json> {
        auto listed = TW_TRY(loops::list_todos(c, 0));
        return std::move(listed["todos"]);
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

}  // namespace tarnwick::app
