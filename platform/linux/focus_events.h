// Focus changes anywhere on the desktop, as the accessibility bus announces
// them: an element of any program that gains the keyboard focus.
//
// The listener lives on the default GLib main context, so it must be made,
// and destroyed, on the thread that runs that context (the desktop
// program's main thread); its callback runs there too and must return at
// once. Names no AT-SPI type.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

namespace tarnwick::platform::linux_backend {

class FocusEvents {
public:
    virtual ~FocusEvents() = default;
};

// Fails when the accessibility bus cannot be reached or refuses the
// listener.
Result<std::unique_ptr<FocusEvents>> listen_for_focus_changes(std::function<void()> on_focus);

}  // namespace tarnwick::platform::linux_backend
