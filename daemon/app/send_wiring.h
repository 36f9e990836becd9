// How send detection is wired to the rest of the daemon: capture's recent
// compose-field sightings as its observations, the daemon's analytics client
// as its event sink, and one set of remembered send keys shared by the
// background task and the test-mode route.
#pragma once

#include <memory>

namespace tarnwick::send {
struct SendContext;
}

namespace tarnwick::app {

// The process's one send context without a database or a user name (the
// task and the route add their own).
std::shared_ptr<send::SendContext> shared_send_context();

}  // namespace tarnwick::app
