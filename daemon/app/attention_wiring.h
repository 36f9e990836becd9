// What the attention report and the promise routes read of their neighbours,
// filled in here: the open-loop store's promise listing, clipping, to-dos,
// status changes and follow-up signals, and the work admission of promises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "daemon/attention/brief_plan.h"
#include "daemon/attention/meeting_context.h"
#include "daemon/attention/recheck.h"
#include "daemon/attention/routes.h"
#include "daemon/nudges/services.h"

namespace tarnwick::search {
struct SearchHandle;
}
namespace tarnwick::loops {
struct PassOptions;
}
namespace tarnwick::db {
class Db;
}

namespace tarnwick::app {

attention::ReportSources attention_report_sources();
std::shared_ptr<const attention::RouteDeps> attention_route_deps();
// The meeting context's neighbours: captures by full-text search, the
// calendar's surface rule and the memory search of the search handle.
attention::MeetingSources meeting_sources(std::shared_ptr<search::SearchHandle> search);
attention::RecheckSources recheck_sources();
// What the planning pass needs of the nudge store and the work view.
attention::PlanServices plan_services();
// What the attention task runs after each of its passes: the open-loop
// upkeep (ageing and folding, skipped while model work is paused), then the
// planning pass of follow-ups, check-ins and meeting briefs at `now` with the
// user's identity from `identity_file` and the meeting-brief switch.
std::function<Result<void>()> attention_upkeep(std::shared_ptr<db::Db> db,
                                               std::shared_ptr<const loops::PassOptions> loop_options,
                                               std::function<std::int64_t()> now, std::function<bool()> briefs_enabled,
                                               std::filesystem::path identity_file);
// Fills what the nudge pipeline asks of attention: the meeting brief and the
// re-checks of work nudges. `clock` is the nudge pipeline's clock (the
// check-in packet's time).
void add_attention_services(nudges::Services& services, std::shared_ptr<search::SearchHandle> search,
                            std::shared_ptr<const Clock> clock);

}  // namespace tarnwick::app
