// The daemon's release version, shown in the boot log and the health body.
#pragma once

#include "core/desktop/app_version.h"

#include <string_view>

namespace tarnwick::app {

inline constexpr std::string_view kVersion = app_version::APP_VERSION;

}  // namespace tarnwick::app
