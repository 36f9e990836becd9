// How the learning features are wired to the rest of the daemon: send
// detection reads capture's recent compose-field sightings and derives
// message bodies; one set of remembered send keys is shared by its task and
// its test-mode route; one body state (the user's name and the cache of
// learned dictionaries) serves capture, the body sweep and send detection.
#pragma once

#include <memory>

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
}
namespace tarnwick::feedback {
class FeedbackState;
}
namespace tarnwick::style {
class StatedService;
class MiningWake;
}

namespace tarnwick::app {

// The process's one body state.
std::shared_ptr<body::BodyState> shared_body_state();

// Capture's body learner over the shared body state.
std::shared_ptr<capture::BodyLearner> body_learner();

// The process's one send context without a database or a user name (the
// task and the route add their own); it derives bodies with `db` when given.
std::shared_ptr<send::SendContext> shared_send_context();

// The process's one rewrite-feedback state (held example, locks, withheld
// instructions), shared by its routes and its uploader task.
std::shared_ptr<feedback::FeedbackState> shared_feedback_state();

// The process's one stated-rules service: the task starts it, the
// record-output route offers instructions and wakes it.
std::shared_ptr<style::StatedService> shared_stated_service();

// The style-mining task's wake-up, raised by send detection after it paired
// deliveries with sends.
std::shared_ptr<style::MiningWake> shared_mining_wake();

}  // namespace tarnwick::app
