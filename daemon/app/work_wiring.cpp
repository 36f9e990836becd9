#include "daemon/app/work_wiring.h"

#include <nlohmann/json.hpp>

#include "daemon/loops/actions.h"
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

}  // namespace tarnwick::app
