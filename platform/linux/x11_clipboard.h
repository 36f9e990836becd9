// The clipboard of an X11 session (internal).
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"

namespace tarnwick::platform::linux_backend {

// The marker target that password managers put beside a copied secret.
inline constexpr const char* password_manager_hint_target = "x-kde-passwordManagerHint";

Result<std::shared_ptr<Clipboard>> make_x11_clipboard(const std::string& display_name);

}  // namespace tarnwick::platform::linux_backend
