// Where the bridge finds the daemon: the data folder's `api-token` and the
// `effective-port` file the daemon writes beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tarnwick::bridge {

constexpr std::uint16_t kFallbackPort = 3333;

// `.tarnwick` in the profile folder ($HOME; "." when it is unset or empty).
std::filesystem::path data_folder();

// The data folder's `api-token`.
std::filesystem::path token_path();

// The token file's path with its last component replaced by "effective-port".
std::filesystem::path port_file_for(const std::filesystem::path& token_file);

// Reads the port file anew; any problem (missing, unreadable, not UTF-8,
// malformed, 0, above 65535) gives the fallback port.
std::uint16_t effective_port(const std::filesystem::path& token_file);

// "http://127.0.0.1:" and the port.
std::string base_url_for(std::uint16_t port);

// Reads the token, creating it (64 lower-case hex characters from the
// system's random source, exclusive create) when the file holds none.
std::expected<std::string, std::string> load_or_create_token(const std::filesystem::path& token_file);

}  // namespace tarnwick::bridge
