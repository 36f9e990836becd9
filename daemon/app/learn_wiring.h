// How the learning features are wired to the rest of the daemon: send
// detection reads capture's recent compose-field sightings and derives
// message bodies; one body state (the user's name and the cache of learned
// dictionaries, owned by the boot in `app::Shared`) serves capture, the body
// sweep and send detection.
#pragma once

#include <memory>

#include "daemon/style/stated_asides.h"

namespace tarnwick::send {
struct SendContext;
}
namespace tarnwick::body {
class BodyState;
}
namespace tarnwick::db {
class Db;
}
namespace tarnwick::capture {
class BodyLearner;
class CaptureLive;
}
namespace tarnwick::style {
class MiningWake;
}

namespace tarnwick::app {

// Capture's body learner over the body state.
std::shared_ptr<capture::BodyLearner> body_learner(std::shared_ptr<body::BodyState> body);

// Send detection's context without a database or a user name (the task and
// the route add their own): it reads the compose fields `capture` observed,
// derives bodies with `body` and raises `mining_wake` after new pairs.
std::shared_ptr<send::SendContext> make_send_context(std::shared_ptr<capture::CaptureLive> capture,
                                                     std::shared_ptr<body::BodyState> body,
                                                     std::shared_ptr<style::MiningWake> mining_wake);

// The compose fields `capture` observed, as the typed-aside scan reads them.
style::ObservedFields observed_fields(std::shared_ptr<capture::CaptureLive> capture);

}  // namespace tarnwick::app
