// The daemon's release version, shown in the boot log and the health body.
#pragma once

#include <string_view>

namespace tarnwick::app {

inline constexpr std::string_view kVersion = "0.1.69";

}  // namespace tarnwick::app
