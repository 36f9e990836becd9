// The local API's bearer token, shared by the daemon, the desktop program
// and the bridge through the file api-token in the data folder. Whichever
// program needs it first creates it; the others read the same file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tarnwick::api_token {

// The data folder, then "api-token".
std::filesystem::path token_path();

// The trimmed content of the file, or nothing when it is missing,
// unreadable, not UTF-8, empty or only white space.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Returns the token, creating the file (64 lower-case hex characters from
// 32 random bytes, mode 0600) when there is none. When several programs
// race, exactly one file is created and all of them return its token.
Result<std::string> load_or_create();
Result<std::string> load_or_create_at(const std::filesystem::path& path);

// 32 bytes from the operating system's random source as 64 hex characters.
Result<std::string> generate_token();

}  // namespace tarnwick::api_token
