// What the work views (executive packet, work attention) need of the open
// loops and the work admission, filled in here.
#pragma once

#include "daemon/work/executive.h"

namespace tarnwick::app {

executive::WorkServices work_services();

}  // namespace tarnwick::app
