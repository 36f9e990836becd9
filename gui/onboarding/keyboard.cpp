#include "gui/onboarding/keyboard.h"

namespace tarnwick::gui::onboarding {

bool is_jis_keyboard(std::string_view model, std::string_view layouts) {
    if (model.starts_with("jp")) return true;
    const auto first = layouts.substr(0, layouts.find(','));
    return first == "jp";
}

}  // namespace tarnwick::gui::onboarding
