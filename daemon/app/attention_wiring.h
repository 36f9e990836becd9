// What the attention report and the promise routes read of their neighbours,
// filled in here: the open-loop store's promise listing, clipping, to-dos,
// status changes and follow-up signals, and the work admission of promises.
#pragma once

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

namespace tarnwick::app {

attention::ReportSources attention_report_sources();
std::shared_ptr<const attention::RouteDeps> attention_route_deps();
// The meeting context's neighbours: captures by full-text search, the
// calendar's surface rule and the memory search of the search handle.
attention::MeetingSources meeting_sources(std::shared_ptr<search::SearchHandle> search);
attention::RecheckSources recheck_sources();
// What the planning pass needs of the nudge store and the work view.
attention::PlanServices plan_services();
// Fills what the nudge pipeline asks of attention: the meeting brief and the
// re-checks of work nudges, and, given the meeting-brief switch, the
// heartbeat that runs the planning pass with the user's identity. `clock`
// is the nudge pipeline's clock (the check-in packet's time).
void add_attention_services(nudges::Services& services, std::shared_ptr<search::SearchHandle> search,
                            std::shared_ptr<const Clock> clock, std::function<bool()> briefs_enabled = {});

}  // namespace tarnwick::app
