// The bridge's entry in the JSON configuration files of desktop AI clients:
// an object named "tarnwick" under the file's servers object ("mcpServers",
// or "servers" for VS Code).
//
// Files are parsed whole; every other member is kept. Written files come out
// pretty-printed with two spaces and every object's keys in ascending byte
// order. A file that does not parse is never written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::registration {

enum class RegisterOutcome {
    Registered,    // no entry was there; one was written
    Updated,       // an entry was replaced (or Claude Code's project entry removed)
    UpToDate,      // the entry already names the same command; nothing written
    NotInstalled,  // the client's folder is absent; nothing written
};

// The document in the file: an empty object when the file is missing, empty
// or only white space. Errors: "reading <path>", "parsing <path>".
Result<nlohmann::json> read_json_document(const std::filesystem::path& path);
// Pretty form: two-space indent, no line feed after the last brace.
std::string pretty_json(const nlohmann::json& doc);
// Replaces the file with the pretty form. Error: "writing <path>".
Result<void> write_json_document(const std::filesystem::path& path, const nlohmann::json& doc);

// {"args": [], "command": <bridge path>, "env": {}, "type": "stdio"}.
nlohmann::json server_entry(const std::filesystem::path& bridge_path);

// Puts `entry` under doc[key]["tarnwick"]; only the "command" decides
// whether an existing entry is current. Fails (document unchanged) when the
// top level is neither an object nor null.
Result<RegisterOutcome> upsert_server_entry(nlohmann::json& doc, std::string_view key, const nlohmann::json& entry);

Result<RegisterOutcome> register_json_client(const std::filesystem::path& file, std::string_view key,
                                             const std::filesystem::path& bridge_path);
// HOME/.claude.json with HOME/.claude; also drops a stale project entry.
Result<RegisterOutcome> register_claude_code(const std::filesystem::path& json_file,
                                             const std::filesystem::path& claude_folder,
                                             const std::filesystem::path& bridge_path);
// Installed when either sign exists; the folder is then created.
Result<RegisterOutcome> register_lovable(const std::filesystem::path& first_sign,
                                         const std::filesystem::path& second_sign,
                                         const std::filesystem::path& folder, const std::filesystem::path& file,
                                         const std::filesystem::path& bridge_path);

// True when an entry was removed (under `key` or at the project location).
Result<bool> remove_json_entry(const std::filesystem::path& file, std::string_view key);
// Never fails: a file that does not parse answers from its raw text.
bool json_entry_present(const std::filesystem::path& file, std::string_view key);

}  // namespace tarnwick::registration
