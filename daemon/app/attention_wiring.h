// What the attention report and the promise routes read of their neighbours,
// filled in here: the open-loop store's promise listing, clipping, to-dos,
// status changes and follow-up signals, and the work admission of promises.
#pragma once

#include <memory>

#include "daemon/attention/routes.h"

namespace tarnwick::app {

attention::ReportSources attention_report_sources();
std::shared_ptr<const attention::RouteDeps> attention_route_deps();

}  // namespace tarnwick::app
