// File helpers of the registration: reading other programs' configuration
// files and replacing them without ever leaving a torn file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace tarnwick::registration {

// True when the file system gives metadata for the path (links followed).
bool path_exists(const std::filesystem::path& path);

// Whether a client's own folder (~/.claude, ~/.agents) holds anything the
// client put there: an entry other than the skill folder Tarnwick itself
// writes (skills/tarnwick). A folder holding only that is no sign that the
// client is installed.
bool holds_client_files(const std::filesystem::path& folder);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// An error "<what>" whose cause is the system error.
Error system_error(std::string what, std::error_code ec);

// The whole file as UTF-8 text. A missing file (or a missing folder on its
// path) fails with code "not_found"; any other failure, invalid UTF-8
// included, with "reading <path>".
Result<std::string> read_utf8(const std::filesystem::path& path);

// Replaces the file's bytes: written to a temporary sibling, flushed and
// renamed over the file, so the owner program never reads half a file. A
// symbolic link keeps pointing where it did (its target is replaced) and an
// existing file keeps its permissions. Fails with "writing <path>".
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The outermost text of an error (its last context, else its message).
std::string outer_message(const Error& e);

}  // namespace tarnwick::registration
