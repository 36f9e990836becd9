// A text said on screen by the desktop's notification server
// (org.freedesktop.Notifications on the session bus): the way the program
// speaks on a desktop that opens none of its small windows unasked (GNOME
// Shell gives programs no overlay surfaces), where an in-app message would
// wait in a window nobody sees.
#pragma once

#include <string>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tarnwick::platform::linux_backend {

// Shows `summary` with `body` as one notice of the application "Tarnwick".
// An error where the bus or the notification server is missing or refuses
// (within two seconds): the caller still has its in-app message.
Result<void> show_desktop_notice(GDBusConnection* bus, const std::string& summary, const std::string& body);
// The same on the session bus of this process.
Result<void> show_desktop_notice(const std::string& summary, const std::string& body);

}  // namespace tarnwick::platform::linux_backend
