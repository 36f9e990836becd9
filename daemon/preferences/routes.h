// The settings screens' routes: the two built-in daily check-ins, the
// capture windows and the four feature switches (nudges, meeting briefs,
// clipboard capture, onboarding running).
//
// Settings live in config.toml; the switches also have a live copy in the
// shared state, so running tasks see a change at once. The onboarding flag
// is live only and never saved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings/config.h"

namespace tarnwick::server {
class RouteTable;
}

namespace tarnwick::preferences {

struct Options {
    // The settings file the routes read and write; empty means the user's
    // own config.toml.
    std::filesystem::path config_file;
};

// The check-in and window times and the window modes follow the rules
// the settings file is read with.
using config::valid_clock_time;
using config::valid_window_mode;

// The built-in instructions of the two check-ins.
extern const std::string_view kMorningBriefPrompt;
extern const std::string_view kEveningWrapPrompt;

Result<void> register_routes(server::RouteTable& table, Options options = {});

}  // namespace tarnwick::preferences
