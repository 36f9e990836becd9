// What the open-loops feature needs of its neighbours, filled in here: the
// loose text matching of work records, reading deadlines from captures, and
// the settings read afresh for each consolidation pass.
#pragma once

#include <memory>

#include "daemon/loops/pass.h"

namespace tarnwick::app {

std::shared_ptr<const loops::PassOptions> loop_pass_options();

}  // namespace tarnwick::app
