// Stable error codes of the platform layer.
//
// Every platform call that can fail returns Result<T>; its Error carries one
// of these codes so callers can branch on the kind of failure the way they
// would on the operating system's result codes.
#pragma once

#include <string_view>

namespace tarnwick::platform::errc {

// There is no foreground window at all.
inline constexpr std::string_view no_foreground = "no_foreground";
// The window, element or process the handle referred to no longer exists.
inline constexpr std::string_view element_gone = "element_gone";
// The other process refused the request (elevated process, protected window).
inline constexpr std::string_view access_denied = "access_denied";
// The other process did not answer within the client's time-out.
inline constexpr std::string_view timeout = "timeout";
// The element is a password field: its text is not readable.
inline constexpr std::string_view password = "password";
// The element does not support the pattern or property asked for.
inline constexpr std::string_view not_supported = "not_supported";
// A cached read of something the cache request did not fetch.
inline constexpr std::string_view not_cached = "not_cached";
// The resource is held by someone else (clipboard opened by another program).
inline constexpr std::string_view busy = "busy";
// The named thing does not exist (credential, clipboard format).
inline constexpr std::string_view not_found = "not_found";
// An argument outside what the service accepts (size limits, bad offsets).
inline constexpr std::string_view invalid_argument = "invalid_argument";
// The service itself is missing (no automation client, no clipboard).
inline constexpr std::string_view unavailable = "unavailable";
// The desktop session the service read has ended for good (its display
// server went away); no later call on it can succeed.
inline constexpr std::string_view session_ended = "session_ended";

}  // namespace tarnwick::platform::errc
