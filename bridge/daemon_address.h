// Where the bridge finds the daemon: the `effective-port` file that the
// daemon writes beside the data folder's `api-token`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick::bridge {

constexpr std::uint16_t kFallbackPort = 3333;

// The token file's path with its last component replaced by "effective-port".
std::filesystem::path port_file_for(const std::filesystem::path& token_file);

// Reads the port file anew; any problem (missing, unreadable, not UTF-8,
// malformed, 0, above 65535) gives the fallback port.
std::uint16_t effective_port(const std::filesystem::path& token_file);

// "http://127.0.0.1:" and the port.
std::string base_url_for(std::uint16_t port);

}  // namespace tarnwick::bridge
