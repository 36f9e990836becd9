// The look at the capture's pause when a timed pause should have ended: the
// daemon resumes by itself, and asking it again then brings the windows and
// the tray along without a poll. A newer pause replaces the look of an
// older one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/workers.h"

namespace tarnwick::gui::handlers {

class PauseRecheck {
public:
    // How a job waits: true when the time passed, false once stopped.
    using Sleep = std::function<bool(const std::stop_token&, std::chrono::milliseconds)>;

    // `recheck` asks the daemon and mirrors its answer; it runs on a job of
    // `workers`, 2 s after the pause's end (the daemon's own resume comes
    // first).
    PauseRecheck(Workers& workers, std::function<void()> recheck, Sleep sleep = sleep_unless_stopped);

    // A pause of `pause` began now.
    void schedule(std::chrono::seconds pause);

private:
    Workers& workers_;
    std::function<void()> recheck_;
    Sleep sleep_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tarnwick::gui::handlers
