// The user's idle time on a Wayland session: GNOME's idle monitor over the
// session bus (org.gnome.Mutter.IdleMonitor), else the compositor's idle
// protocol (ext-idle-notify, KDE's idle: wlroots compositors and KWin),
// told by a notice after half a second without input and another at the next
// input.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/idle.h"

namespace tarnwick::platform::linux_backend {

// Fails with "unavailable" when the session offers neither.
Result<std::shared_ptr<IdleTime>> open_wayland_idle();

}  // namespace tarnwick::platform::linux_backend
