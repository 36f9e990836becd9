#include "daemon/app/work_wiring.h"

#include <nlohmann/json.hpp>

#include "daemon/loops/actions.h"
#include "daemon/nudges/store.h"
#include "daemon/search/hit.h"
#include "daemon/loops/settings.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::app {

executive::WorkServices work_services() {
    executive::WorkServices s;
    s.settings = [](db::Connection& c, std::string_view id) -> Result<nlohmann::json> {
        return loops::work_settings_json(TW_TRY(loops::load_work_settings(c, id)));
    };
    s.todo_revision = [](db::Connection& c, std::int64_t todo_id) { return loops::todo_revision_stamp(c, todo_id); };
    s.loop_refusal = [](db::Connection& c, std::string_view loop_id) -> Result<std::optional<std::string>> {
        const auto v = TW_TRY(work_admission::check_loop(c, loop_id));
        if (!v) return std::optional<std::string>{};
        return std::optional<std::string>(work_admission::refusal_name(*v));
    };
    return s;
}

work_patterns::Services work_pattern_services() {
    work_patterns::Services s;
    s.search = [](db::Connection& c, std::string_view query, std::int64_t since, std::int64_t until,
                  std::int64_t limit) -> Result<std::vector<work_patterns::PatternHit>> {
        std::vector<work_patterns::PatternHit> out;
        for (auto& h : TW_TRY(search::snapshot_candidates_fts(c, query, since, until, limit)))
            out.push_back({std::move(h.app), std::move(h.window_title), std::move(h.text)});
        return out;
    };
    s.exists_with_dedupe_key = [](db::Connection& c, std::string_view key) {
        return nudges::exists_with_dedupe_key(c, key);
    };
    s.store_nudge = [](db::Connection& c, const work_patterns::PackageNudge& n) {
        nudges::NewNudge row;
        row.nudge_id = n.nudge_id;
        row.kind = work_patterns::kNudgeKind;
        row.dedupe_key = work_patterns::kDoneKey;
        row.scheduled_for = n.created_at;
        row.title = n.title;
        row.body = n.body;
        row.status = "ready";
        row.created_at = n.created_at;
        row.meta_json = n.meta_json;
        return nudges::enqueue(c, row);
    };
    s.new_id = [] { return nudges::new_nudge_id(); };
    return s;
}

}  // namespace tarnwick::app
