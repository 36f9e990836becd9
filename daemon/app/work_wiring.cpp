#include "daemon/app/work_wiring.h"

#include <algorithm>
#include <memory>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "core/settings/identity_preferences.h"
#include "daemon/loops/actions.h"
#include "daemon/nudges/store.h"
#include "daemon/search/hit.h"
#include "daemon/loops/settings.h"
#include "daemon/promises/work_admission.h"
#include "daemon/work/assessment.h"
#include "daemon/work/evidence.h"
#include "daemon/work/work_attention.h"

namespace tarnwick::app {

executive::WorkServices work_services() {
    executive::WorkServices s;
    s.settings = [](db::Connection& c, std::string_view id) -> Result<nlohmann::json> {
        // Most items were never touched by the user; their record is one
        // fixed document, built once rather than once per item.
        static const nlohmann::json untouched = loops::work_settings_json(loops::WorkSettings{});
        const auto settings = TW_TRY(loops::load_work_settings(c, id));
        if (settings == loops::WorkSettings{}) return untouched;
        return loops::work_settings_json(settings);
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

namespace {

// Bundles the pipeline hands back are the ones gathered here; one that does
// not read is reported by the validation, which has an error path.
std::vector<work_evidence::Bundle> read_bundles(const nlohmann::json& bundles, std::string* error) {
    std::vector<work_evidence::Bundle> out;
    if (!bundles.is_array()) return out;
    for (const auto& b : bundles) {
        auto read = work_evidence::bundle_from_json(b);
        if (!read) {
            if (error) *error = read.error().message();
            return {};
        }
        out.push_back(std::move(*read));
    }
    return out;
}

}  // namespace

void add_work_services(nudges::Services& services) {
    services.gather_bundles = [](db::Connection& c, const nlohmann::json& plan, std::int64_t now) {
        return work_evidence::gather_plan_bundles(c, plan, now);
    };
    services.build_assessment_request = [](const nlohmann::json& bundles, std::string_view identity_text) {
        // Local times are shown in the machine's zone; a machine whose zone
        // cannot be read shows them in UTC rather than failing the review.
        const date::time_zone* zone = nullptr;
        try {
            zone = date::current_zone();
        } catch (const std::exception&) {
            zone = date::locate_zone("UTC");
        }
        return work_evidence::build_assessment_request(read_bundles(bundles, nullptr),
                                                       identity::preference_sections(identity_text), *zone);
    };
    services.validate_assessment_response = [](const nlohmann::json& bundles,
                                               std::string_view reply) -> Result<nlohmann::json> {
        std::string error;
        auto read = read_bundles(bundles, &error);
        if (!error.empty()) return fail(error);
        nlohmann::json out = nlohmann::json::array();
        for (const auto& a : TW_TRY(work_evidence::validate_assessments(read, reply)))
            out.push_back(work_evidence::assessment_to_json(a));
        return out;
    };
    services.apply_assessments = [](nlohmann::json& plan, const nlohmann::json& by_id) {
        work_evidence::apply_verdicts_to_plan_json(plan, by_id);
    };
}

}  // namespace tarnwick::app
