#include "gui/updater/check_loop.h"

#include "base/log.h"

namespace tarnwick::gui::updater {

namespace {

const auto& check_loop_log() {
    static const auto l = log::get("tarnwick_lib::updater");
    return l;
}

}  // namespace

bool check_once(const CheckLoopDeps& d) {
    if (!d.update_lock->try_lock()) return false;
    Result<Outcome> r;
    {
        MutexLock lock(*d.update_lock, std::adopt_lock);
        r = d.run_update();
    }
    if (!r) {
        check_loop_log().warn("updater: check failed: {}", r.error().to_string());
    } else if (*r == Outcome::Installed) {
        if (d.installed) d.installed();
    } else if (*r == Outcome::UpToDate) {
        check_loop_log().info("updater: up to date");
    } else if (*r == Outcome::ManagedOff) {
        check_loop_log().info("updater: the organization turned automatic updates off");
    } else {
        check_loop_log().debug("updater: no update server configured; no checks");
    }
    return true;
}

void start_check_loop(Workers& workers, CheckLoopDeps deps) {
    workers.spawn("update checks", [d = std::move(deps)](std::stop_token st) {
        if (!sleep_unless_stopped(st, d.first_delay)) return;
        std::atomic<bool> installed{false};
        CheckLoopDeps once = d;
        once.installed = [&] {
            installed = true;
            if (d.installed) d.installed();
        };
        do {
            check_once(once);
            if (installed) return;
        } while (sleep_unless_stopped(st, d.interval));
    });
}

}  // namespace tarnwick::gui::updater
