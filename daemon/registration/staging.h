// What the registration prepares for the AI clients besides their entries:
// a stable copy of the bridge program (so the entries name one path that
// survives updates) with the desktop program's path beside it, and the skill
// file that tells agent tools how to use the memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/sha256.h"

namespace tarnwick::registration {

// File names of this system's programs and of the stable folder.
inline constexpr const char* kBridgeProgram = "tarnwick_mcp";
inline constexpr const char* kDesktopProgram = "tarnwick";
inline constexpr const char* kStableCopy = "tarnwick-mcp";
inline constexpr const char* kStableStamp = "tarnwick-mcp.stamp";
inline constexpr const char* kOldCopyPrefix = "tarnwick-mcp.old";
inline constexpr const char* kAppPathFile = "tarnwick-app.path";

// LOCAL/tarnwick/bin.
std::filesystem::path stable_folder(const std::filesystem::path& local_appdata);

// Copies `source` (the bridge beside the daemon) into the stable folder when
// it changed since the last copy (size and last-write second), moving the
// old copy aside, and rewrites the app path file every time. Returns the
// stable copy's path.
Result<std::filesystem::path> stage_stable_copy(const std::optional<std::filesystem::path>& local_appdata,
                                                const std::filesystem::path& source);

// The skill text written to every skill file (CRLF line ends).
const std::string& skill_md();

// PROFILE/.claude/skills/tarnwick/SKILL.md and PROFILE/.agents/skills/tarnwick/SKILL.md.
std::vector<std::filesystem::path> skill_files(const std::filesystem::path& profile);
// Creates the folder and writes the skill text, replacing the file.
Result<void> write_skill_file(const std::filesystem::path& path);

// Installs or updates the skill files against the marker's "skills" records
// (never overwriting a file the user edited, never recreating one the user
// deleted). Returns whether the records changed.
bool install_skills(nlohmann::json& marker, const std::optional<std::filesystem::path>& profile);
// Removes the skill files this program wrote, unchanged since, where no
// client is installed (an earlier version put them there), with their
// records. Returns whether the records changed.
bool remove_stale_skills(nlohmann::json& marker, const std::optional<std::filesystem::path>& profile);

}  // namespace tarnwick::registration
