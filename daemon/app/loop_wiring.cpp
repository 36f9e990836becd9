#include "daemon/app/loop_wiring.h"

#include "core/settings/config.h"
#include "daemon/app/telemetry.h"
#include "daemon/db/loop_duplicates.h"
#include "daemon/promises/work_admission.h"
#include "daemon/runtime/gateway_pause.h"
#include "daemon/search/dates.h"
#include "daemon/work/executive.h"
#include "core/text/match_text.h"

namespace tarnwick::app {

std::shared_ptr<const loops::PassOptions> loop_pass_options(std::shared_ptr<const runtime::GatewayPause> pause,
                                                            std::shared_ptr<telemetry::Client> telemetry) {
    auto o = std::make_shared<loops::PassOptions>();
    if (pause) o->pause_until = [pause] { return pause->get(); };
    if (telemetry)
        o->hooks.telemetry = [telemetry](std::string_view name, loops::EventProps props) {
            telemetry->capture(name, std::move(props));
        };
    o->hooks.fold = [](std::string_view t) { return text::normalize_match_text(t); };
    // Each flagged capture reaches the model as the text around its flags.
    o->hooks.excerpt = [](std::string_view t, const std::vector<std::string>& terms, std::size_t budget) {
        return executive::excerpt_around_terms(t, terms, budget);
    };
    o->hooks.loosely_equal = [](std::string_view a, std::string_view b) { return text::texts_loosely_equal(a, b); };
    o->hooks.due_from_text = [](db::Connection& c, std::string_view snapshot_id, std::string_view quote) {
        return search::fts_dates_for_term(c, snapshot_id, quote);
    };
    // The work-admission filters keep what the user does not owe off the list.
    auto name = [](const work_admission::Verdict& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return std::string(work_admission::refusal_name(*v));
    };
    o->hooks.check_source = [name](db::Connection& c, std::string_view snapshot_id) -> Result<std::optional<std::string>> {
        return name(TW_TRY(work_admission::check_source(c, snapshot_id)));
    };
    o->hooks.check_text = [name](std::string_view title) { return name(work_admission::check_text(title)); };
    o->hooks.check_noise = [name](std::string_view title, std::string_view quote) {
        return name(work_admission::check_noise(title, quote));
    };
    o->hooks.check_loop = [](db::Connection& c, std::string_view loop_id) -> Result<bool> {
        return !TW_TRY(work_admission::check_loop(c, loop_id)).has_value();
    };
    // Promise loops seen twice are folded into one before the model's pass.
    o->hooks.fold_duplicates = [](db::Connection& c, std::int64_t now) { return db::consolidate_duplicates(c, now); };
    o->load_config = [] { return config::load_config(); };
    return o;
}

}  // namespace tarnwick::app
