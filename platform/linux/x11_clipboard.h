// The clipboard of an X11 session (internal).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/clipboard.h"

namespace tarnwick::platform::linux_backend {

// The marker target that password managers put beside a copied secret.
inline constexpr const char* password_manager_hint_target = "x-kde-passwordManagerHint";

// The text format's bytes (UTF-16LE, cut at the first NUL) as UTF-8, and
// back (with the final NUL callers expect).
std::string clipboard_utf16le_to_utf8(std::string_view bytes);
std::string clipboard_utf8_to_utf16le_nul(std::string_view utf8);

Result<std::shared_ptr<Clipboard>> make_x11_clipboard(const std::string& display_name);

}  // namespace tarnwick::platform::linux_backend
