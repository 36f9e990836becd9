#include "daemon/app/loop_wiring.h"

#include "core/settings/config.h"
#include "daemon/search/dates.h"
#include "daemon/work/text_match.h"

namespace tarnwick::app {

std::shared_ptr<const loops::PassOptions> loop_pass_options() {
    auto o = std::make_shared<loops::PassOptions>();
    o->hooks.fold = [](std::string_view t) { return work_text::normalize_match_text(t); };
    o->hooks.loosely_equal = [](std::string_view a, std::string_view b) { return work_text::texts_loosely_equal(a, b); };
    o->hooks.participant_set = [](std::string_view p) { return work_text::participant_set(p); };
    o->hooks.due_from_text = [](db::Connection& c, std::string_view snapshot_id, std::string_view quote) {
        return search::fts_dates_for_term(c, snapshot_id, quote);
    };
    o->load_config = [] { return config::load_config(); };
    return o;
}

}  // namespace tarnwick::app
