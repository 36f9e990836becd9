// What the work views (executive packet, work attention) and the weekly
// work-pattern analysis need of the open loops, the work admission, the
// capture search and the nudge store, filled in here.
#pragma once

#include "daemon/nudges/services.h"
#include "daemon/work/executive.h"
#include "daemon/work/work_patterns.h"

namespace tarnwick::app {

executive::WorkServices work_services();
work_patterns::Services work_pattern_services();
// The nudge pipeline's evidence review: the bundles of a plan's claims, the
// assessment request, the validation of the reply and the verdicts.
void add_work_services(nudges::Services& services);

}  // namespace tarnwick::app
