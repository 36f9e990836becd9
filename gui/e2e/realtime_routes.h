// The harness's view of the realtime transcription stand-in of an
// end-to-end run: GET /realtime gives the stand-in's document (or, with no
// stand-in in the run, that of one that never listened); POST /realtime
// (with its query), /realtime/drop and /realtime/mute are passed through to
// it unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "gui/e2e/control.h"

namespace tarnwick::gui::e2e {

// The stand-in's own answer to `method` `target` on its port.
ControlResponse realtime_stand_in(std::uint16_t port, const std::string& method, const std::string& target);

// `stand_in_port`: 0 when the run has no stand-in.
void add_realtime_routes(RouteTable& routes, std::uint16_t stand_in_port);

}  // namespace tarnwick::gui::e2e
