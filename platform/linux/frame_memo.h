// Windows whose program showed no accessibility frame, and when to look for
// it again. The capture asks for the frame of the window in front at every
// tick, and a program without a tree (a terminal that has none) is not
// searched again at every ask. A program that has only just mapped its
// window may not have put its frame on the bus yet, so the first miss of a
// window stands only a moment; later misses stand for the longer wait.
#pragma once

#include <chrono>
#include <map>

#include "platform/types.h"

namespace tarnwick::platform::linux_backend {

class NoFrameMemo {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFirstRecheck = std::chrono::milliseconds(250);
    static constexpr Clock::duration kRecheck = std::chrono::seconds(2);

    // True while the window's last miss still stands.
    bool holds(WindowHandle w, Clock::time_point now) const {
        const auto it = misses_.find(w);
        return it != misses_.end() && now < it->second.until;
    }
    void missed(WindowHandle w, Clock::time_point now) {
        // Windows not asked about for a long while (most are gone) start over.
        std::erase_if(misses_, [&](const auto& kv) { return kv.second.until + kForget <= now; });
        auto& m = misses_[w];
        ++m.count;
        m.until = now + (m.count == 1 ? kFirstRecheck : kRecheck);
    }
    void found(WindowHandle w) { misses_.erase(w); }

private:
    static constexpr Clock::duration kForget = std::chrono::minutes(1);
    struct Miss {
        Clock::time_point until;
        unsigned count = 0;
    };
    std::map<WindowHandle, Miss> misses_;
};

}  // namespace tarnwick::platform::linux_backend
