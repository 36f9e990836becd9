#include "daemon/outcome/overlap.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace tarnwick::outcome {

using namespace ::tarnwick::text;

bool is_terminal_app(std::string_view app) {
    static constexpr std::array<std::string_view, 15> names = {
        "rio",     "warp",     "iterm",     "kitty",      "hyper",          "tabby",           "iterm2", "ghostty",
        "wezterm", "conhost",  "terminal",  "alacritty",  "powershell",     "command prompt",  "windows terminal"};
    const std::string l = to_lower(strip_bidi_marks(app));
    return std::find(names.begin(), names.end(), l) != names.end();
}

}  // namespace tarnwick::outcome
