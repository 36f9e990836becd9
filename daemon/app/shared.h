// The objects the wiring hands to more than one route or task, made once by
// the boot and owned by it: what the running capture publishes, the inline
// field access runtime, the body state, send detection's context, the
// rewrite-feedback state, the stated-rules service, style mining's wake-up,
// the daemon's diagnostics record and the nudge clock. Nothing here is process-wide: a
// second boot (or a test) makes its own set.
#pragma once

#include <memory>

namespace tarnwick::capture {
class CaptureLive;
}
namespace tarnwick::inline_windows {
class Runtime;
}
namespace tarnwick::body {
class BodyState;
}
namespace tarnwick::send {
struct SendContext;
}
namespace tarnwick::feedback {
class FeedbackState;
}
namespace tarnwick::style {
class StatedService;
class MiningWake;
}

namespace tarnwick::telemetry {
class Client;
}
namespace tarnwick {
class Clock;
}

namespace tarnwick::app {

class DesktopScene;
struct DiagnosticsRecord;

struct Shared {
    std::shared_ptr<capture::CaptureLive> capture;
    std::shared_ptr<inline_windows::Runtime> inline_runtime;
    std::shared_ptr<body::BodyState> body;
    // Without a database or a user name: the send task and the test-mode
    // route add their own. Both remember sends in its one set of keys and
    // send their events through its one event sink.
    std::shared_ptr<send::SendContext> send;
    std::shared_ptr<feedback::FeedbackState> feedback;
    std::shared_ptr<style::StatedService> stated;
    std::shared_ptr<style::MiningWake> mining_wake;
    // The simulated desktop's scene replacement for the test-only route,
    // attached by the boot once a simulated desktop is open.
    std::shared_ptr<DesktopScene> desktop_scene;
    // Recent warnings and errors and the start time, for the diagnostics
    // routes.
    std::shared_ptr<const DiagnosticsRecord> diagnostics;
    // The one clock of the nudge pipeline, its routes and the proactivity
    // task.
    std::shared_ptr<const Clock> nudge_clock;
};

// A complete set, each object new and connected to the others; the objects
// that send analytics events send them through `events` (none when null).
// `diagnostics` is the daemon's record; when null the set gets a new one.
std::shared_ptr<Shared> make_shared_objects(std::shared_ptr<telemetry::Client> events = nullptr,
                                            std::shared_ptr<const DiagnosticsRecord> diagnostics = nullptr);

}  // namespace tarnwick::app
