#include "daemon/db/hooks.h"

#include <memory>
#include <mutex>

namespace tarnwick::db {

namespace {
std::mutex g_mu;
std::shared_ptr<const Hooks> g_hooks = std::make_shared<Hooks>();

std::shared_ptr<const Hooks> current() {
    std::lock_guard lock(g_mu);
    return g_hooks;
}
}  // namespace

void set_hooks(Hooks h) {
    auto p = std::make_shared<const Hooks>(std::move(h));
    std::lock_guard lock(g_mu);
    g_hooks = std::move(p);
}

void report_phase(std::string_view phase, std::string_view detail, std::optional<double> progress) {
    auto h = current();
    if (h->set_phase) h->set_phase(phase, detail, progress);
}

void set_repairing_status(std::string_view detail, bool done) {
    report_phase("repairing", detail, done ? std::optional<double>(1.0) : std::nullopt);
}

void touch_heartbeat() {
    auto h = current();
    if (h->touch_heartbeat) h->touch_heartbeat();
}

void send_telemetry(std::string_view event, const Properties& props) {
    auto h = current();
    if (h->telemetry) h->telemetry(event, props);
}

}  // namespace tarnwick::db
