// Where the product's three programs find each other. An install lays
// tarnwick, tarnwick_d and tarnwick_mcp side by side in one folder; the
// build tree keeps each in a folder of its own (gui/, daemon/, bridge/)
// under one build folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::programs {

inline constexpr std::string_view kDesktopProgram = "tarnwick";
inline constexpr std::string_view kDaemonProgram = "tarnwick_d";
inline constexpr std::string_view kBridgeProgram = "tarnwick_mcp";

// The program `name` (one of the three above) for a program running from
// `self`: beside it, else in its build folder next to `self`'s; none when
// neither is a regular file.
std::optional<std::filesystem::path> locate(const std::filesystem::path& self, std::string_view name);

}  // namespace tarnwick::programs
