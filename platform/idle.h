// How long the user has left keyboard and pointer alone, where the session
// tells it without the key state (a Wayland compositor's idle protocol, or
// GNOME's idle monitor).
#pragma once

#include <chrono>

#include "base/result.h"

namespace tarnwick::platform {

class IdleTime {
public:
    virtual ~IdleTime() = default;
    // The time since the user's last input; an error when it cannot be read.
    virtual Result<std::chrono::milliseconds> idle() = 0;
};

}  // namespace tarnwick::platform
