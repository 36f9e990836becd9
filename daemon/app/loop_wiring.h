// What the open-loops feature needs of its neighbours, filled in here: the
// loose text matching of work records, reading deadlines from captures, and
// the settings read afresh for each consolidation pass.
#pragma once

#include <memory>

#include "daemon/loops/pass.h"

namespace tarnwick::runtime {
class GatewayPause;
}
namespace tarnwick::telemetry {
class Client;
}

namespace tarnwick::app {

// `pause`: the background model pause the pass respects (none when absent);
// `telemetry`: where its product events go (dropped when absent).
std::shared_ptr<const loops::PassOptions> loop_pass_options(std::shared_ptr<const runtime::GatewayPause> pause = nullptr,
                                                            std::shared_ptr<telemetry::Client> telemetry = nullptr);

}  // namespace tarnwick::app
