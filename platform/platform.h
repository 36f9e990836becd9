// The set of desktop services one backend provides.
#pragma once

#include <memory>

#include "platform/automation.h"
#include "platform/clipboard.h"
#include "platform/credentials.h"
#include "platform/desktop.h"
#include "platform/idle.h"
#include "platform/input.h"

namespace tarnwick::platform {

struct Services {
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<AutomationFactory> automation;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Input> input;
    std::shared_ptr<CredentialStore> credentials;
    // The user's idle time where no input service tells it (Wayland).
    std::shared_ptr<IdleTime> idle;
};

}  // namespace tarnwick::platform
