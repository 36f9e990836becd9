// The daemon's log filter and the host part of a page address.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr std::string_view DEFAULT_LOG_FILTER = "tarnwick=info,info";

// Targets of the network libraries (connection utilities, HTTP protocol,
// HTTP client, HTTP/2, TLS), kept at info unless the filter names them.
inline constexpr std::array<std::string_view, 5> LIBRARY_LOG_TARGETS = {"http_util", "http", "curl", "http2",
                                                                        "openssl"};

// The filter from the environment's value (or the default when it is unset
// or blank), with an "=info" directive for each library target it does not
// mention.
std::string effective_log_filter(std::optional<std::string_view> env_value);

// The host of a page address without a leading "www." (port, user part and
// letter case kept); may be empty.
std::string host_without_www(std::string_view url);

}  // namespace tarnwick
