#include "daemon/app/shared.h"

#include "daemon/app/desktop_scene.h"
#include "daemon/app/diagnostics_wiring.h"
#include "daemon/app/learn_wiring.h"
#include "daemon/app/nudge_wiring.h"
#include "daemon/app/telemetry.h"
#include "daemon/body/dictionary.h"
#include "daemon/capture/live.h"
#include "daemon/feedback/state.h"
#include "daemon/inline/runtime.h"
#include "daemon/send/scheduler.h"
#include "daemon/style/mining_task.h"
#include "daemon/style/stated_task.h"

namespace tarnwick::app {

std::shared_ptr<Shared> make_shared_objects(std::shared_ptr<telemetry::Client> events,
                                            std::shared_ptr<const DiagnosticsRecord> diagnostics) {
    auto s = std::make_shared<Shared>();
    s->capture = std::make_shared<capture::CaptureLive>();
    s->inline_runtime = std::make_shared<inline_windows::Runtime>();
    s->body = std::make_shared<body::BodyState>();
    s->feedback = std::make_shared<feedback::FeedbackState>();
    s->stated = std::make_shared<style::StatedService>();
    s->mining_wake = std::make_shared<style::MiningWake>();
    s->desktop_scene = std::make_shared<DesktopScene>();
    s->send = make_send_context(s->capture, s->body, s->mining_wake);
    s->diagnostics = diagnostics ? std::move(diagnostics) : std::make_shared<DiagnosticsRecord>();
    s->nudge_clock = make_nudge_clock();
    if (events)
        s->send->events = [events](std::string_view name, send::EventProperties props) {
            events->capture(name, std::move(props));
        };
    return s;
}

}  // namespace tarnwick::app
