// What the chronicle needs of its neighbours, filled in here: the open
// follow-ups (commitment flags of the loops, tracked promises) for the
// memory digest, and the tracked foreground time of a month for its
// highlights.
#pragma once

#include "daemon/chronicle/memory.h"
#include "daemon/chronicle/store.h"

namespace tarnwick::app {

chronicle::FollowupSource chronicle_followups();
chronicle::TrackedTimeFn chronicle_tracked_time();

}  // namespace tarnwick::app
