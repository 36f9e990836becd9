// The local API's bearer token, shared by the daemon, the desktop program
// and the bridge through the file api-token in the data folder. Only the
// daemon creates it; the programs that talk to the daemon read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tarnwick::api_token {

// The data folder, then "api-token".
std::filesystem::path token_path();

// The largest token file accepted; a token is 64 characters.
inline constexpr std::size_t kMaxTokenFileBytes = 512;

// The trimmed token held by the file, or why the file holds none, each
// problem in its own words and code: "not_found", "symlink", "directory",
// "fifo", "device", "socket", "not_regular", "wrong_owner", "too_large",
// "empty_token", "binary", "io". The file is opened without following a
// link and without blocking, and only a regular file of this user of at most
// kMaxTokenFileBytes is read. A file that others may read or write is
// tightened to 0600 before it is read.
Result<std::string> read_token_checked(const std::filesystem::path& path);

// The trimmed content of the file, or nothing when read_token_checked finds
// no token in it.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Returns the token, creating the file (64 lower-case hex characters from
// 32 random bytes, mode 0600) when there is none. When several programs
// race, exactly one file is created and all of them return its token.
Result<std::string> load_or_create();
Result<std::string> load_or_create_at(const std::filesystem::path& path);

// The token the daemon wrote, for a program that talks to it. Such a
// program never creates one: a token of its own would not be the running
// daemon's, which keeps the one it started with, and every request would be
// refused. A missing file is waited for up to `patience` (a daemon that is
// starting writes it early), then reported (code "not_found") with the
// advice to restart the daemon; every other problem as read_token_checked
// words it.
Result<std::string> load_daemon_token(std::chrono::milliseconds patience = std::chrono::milliseconds(0));
Result<std::string> load_daemon_token_at(const std::filesystem::path& path,
                                         std::chrono::milliseconds patience = std::chrono::milliseconds(0));

// 32 bytes from the operating system's random source as 64 hex characters.
Result<std::string> generate_token();

}  // namespace tarnwick::api_token
