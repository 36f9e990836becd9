// What kind of keyboard the user types on, as the first run needs it: a
// Japanese (JIS) keyboard has its keys around the space bar laid out
// differently, so the pictures of the key show that board.
#pragma once

#include <string_view>

namespace tarnwick::gui::onboarding {

// A JIS keyboard: the X keyboard model is a Japanese one (jp106, jp109...),
// or the first layout, the one the board is set up with, is Japanese.
bool is_jis_keyboard(std::string_view model, std::string_view layouts);

}  // namespace tarnwick::gui::onboarding
