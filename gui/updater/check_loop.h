// The background update checks: the first 5 s after start, then one an
// hour, each only when no other update attempt holds the update lock. Off
// in effect while no update server is configured (each check says so and
// does nothing).
#pragma once

#include <chrono>
#include <functional>

#include "base/mutex.h"
#include "base/result.h"
#include "base/workers.h"
#include "gui/updater/updater.h"

namespace tarnwick::gui::updater {

struct CheckLoopDeps {
    // One update attempt; called with `update_lock` held.
    std::function<Result<Outcome>()> run_update;
    // Shared with the pages' update command: one attempt at a time.
    Mutex* update_lock = nullptr;
    // A new program was installed: the loop ends and this restarts into it.
    std::function<void()> installed;
    std::chrono::milliseconds first_delay{std::chrono::seconds(5)};
    std::chrono::milliseconds interval{std::chrono::hours(1)};
};

// One check: skipped (false) when another attempt holds the lock; true when
// it ran. Calls `installed` after an install.
bool check_once(const CheckLoopDeps& deps);

// Starts the loop on `workers`; it ends at the owner's stop request or after
// an install.
void start_check_loop(Workers& workers, CheckLoopDeps deps);

}  // namespace tarnwick::gui::updater
