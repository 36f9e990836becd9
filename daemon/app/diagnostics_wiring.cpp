#include "daemon/app/diagnostics_wiring.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/settings/diag.h"
#include "daemon/app/version.h"
#include "daemon/capture/routes.h"
#include "daemon/diagnostics/bundle.h"

namespace tarnwick::app {

namespace {

struct Diagnostics {
    std::shared_ptr<diagnostics::LogRing> ring = std::make_shared<diagnostics::LogRing>();
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

Diagnostics& process_diagnostics() {
    static Diagnostics d;
    return d;
}

}  // namespace

void start_diagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& d = process_diagnostics();
        if (!diag::enabled()) return;
        std::weak_ptr<diagnostics::LogRing> weak = d.ring;
        log::add_event_observer(log::Level::warn, [weak](log::Level l, std::string_view target, std::string_view m) {
            if (auto ring = weak.lock()) ring->push(l, target, m);
        });
    });
}

diagnostics::Options diagnostics_options(std::shared_ptr<capture::CaptureLive> capture) {
    auto& d = process_diagnostics();
    diagnostics::Options o;
    o.ring = d.ring;
    o.version = std::string(kVersion);
    o.started = d.started;
    if (capture) o.capture_health = [capture] { return capture::capture_health_json(capture->health); };
    return o;
}

}  // namespace tarnwick::app
