// Words of other operating systems' places and programs that a text shown
// to a user of this one must not name: macOS's System Settings, Finder and
// iCloud, Windows's Explorer, Control Panel and ".exe", their programming
// interfaces (UI Automation, Win32, AXSecureTextField), and the like.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// The words of the list that `text` holds, each once, as whole words (no
// ASCII letter right before or after), case as listed.
std::vector<std::string> other_os_words(std::string_view text);

}  // namespace tarnwick::testing
