// Keys typed by the desktop itself, through its remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop, served by GNOME and KDE Plasma),
// for the desktops that give a background program no virtual keyboard.
//
// The portal shows its own dialog the first time a session starts; the
// session is asked for only after the user's yes in the product, and the
// desktop's restore token is kept in the secret store so that later
// sessions start without the dialog where the desktop allows it. A session
// the desktop ends (its Closed signal) is gone: keys fail until the next
// use asks for a new one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/credentials.h"
#include "platform/input.h"

namespace tarnwick::platform::linux_backend {

// Where the desktop's restore token is kept in the secret store.
inline constexpr const char* kRemoteDesktopTokenTarget = "tarnwick/remote-desktop-restore-token";

struct PortalKeyboardOptions {
    // Whether the user said yes to the desktop typing for the program; no
    // session is asked for before.
    std::function<bool()> allowed;
    // Keeps the desktop's restore token (null: a dialog at every session).
    std::shared_ptr<CredentialStore> tokens;
    // Told when the desktop ends a session of ours.
    std::function<void()> closed;
    // The bus of the portal (empty: the session bus).
    std::string bus_address;
    // How long the desktop's dialog may stay unanswered.
    // Under the desktop program's wait for a delivery (60 s), so that no key
    // is typed after it has told the user the rewrite did not go in.
    std::chrono::seconds patience{45};
};

// "unavailable" when the session's portal offers no remote-desktop keyboard.
Result<std::shared_ptr<Input>> open_portal_keyboard(PortalKeyboardOptions options);

}  // namespace tarnwick::platform::linux_backend
