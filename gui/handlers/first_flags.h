// The first remote flags of an install that has never had any. The launch's
// companion surface is chosen from the flag `aquarium_redesign` before any
// window exists; on a first start that flag's remote value is not known yet,
// so start-up asks the flag service at once and the choice waits for that
// first answer for a short, bounded time (800 ms from the moment it was
// asked). A later answer is still stored and counts from the next launch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "core/desktop/flags.h"

namespace tarnwick::gui::handlers {

inline constexpr std::chrono::milliseconds kFirstFlagBudget{800};

class FirstFlagAnswer {
public:
    using Clock = std::chrono::steady_clock;
    struct Deps {
        std::shared_ptr<flags::FlagStore> store;
        // One fetch of the remote answers (remote key -> on/off).
        std::function<Result<std::map<std::string, bool>>()> fetch;
        // Runs the fetch task off the calling thread; a task it never runs
        // counts as a fetch that stopped without an answer.
        std::function<void(std::function<void()>)> spawn;
        // The monotonic clock the budget is measured on.
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::chrono::milliseconds budget = kFirstFlagBudget;
    };
    explicit FirstFlagAnswer(Deps d);
    ~FirstFlagAnswer();

    // Starts the first fetch unless this launch needs none: in test mode
    // without a test flag address, when the flag is pinned by the
    // environment or a local override, or when remote flags were fetched on
    // an earlier launch. True when a fetch was started.
    bool arm(bool test_mode, bool has_test_flags_address);

    struct Choice {
        bool aquarium = false;
        // What the wait saw (also logged); empty when there was no wait.
        std::string said;
    };
    // The choice, taken once: waits for a started fetch's answer until the
    // budget is spent, then reads the flag. Later calls answer the same.
    Choice choose();

private:
    struct Channel;
    Deps d_;
    Mutex mutex_;  // taken before a channel's
    std::shared_ptr<Channel> pending_ GUARDED_BY(mutex_);
    std::optional<Clock::time_point> asked_at_ GUARDED_BY(mutex_);
    std::optional<Choice> chosen_ GUARDED_BY(mutex_);
};

}  // namespace tarnwick::gui::handlers
