#include "gui/handlers/pause_recheck.h"

namespace tarnwick::gui::handlers {

PauseRecheck::PauseRecheck(Workers& workers, std::function<void()> recheck, Sleep sleep)
    : workers_(workers), recheck_(std::move(recheck)), sleep_(std::move(sleep)) {}

void PauseRecheck::schedule(std::chrono::seconds pause) {
    const auto gen = ++*generation_;
    workers_.spawn("pause recheck", [gen, generation = generation_, recheck = recheck_, sleep = sleep_,
                                     wait = pause + std::chrono::seconds(2)](std::stop_token st) {
        if (!sleep(st, wait)) return;
        if (generation->load() != gen) return;
        recheck();
    });
}

}  // namespace tarnwick::gui::handlers
