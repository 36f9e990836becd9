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
    // Keys the desktop itself types for the program once the user said yes
    // (a Wayland desktop's remote-desktop portal), where it gives no other
    // input: only for a field that takes no edit of its own.
    std::shared_ptr<Input> desktop_typing;
};

}  // namespace tarnwick::platform
