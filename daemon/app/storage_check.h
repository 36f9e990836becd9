// Warns when the database lies inside a folder that a cloud file service
// synchronises: such services may offload the file behind a placeholder,
// and a store opened from two machines is damaged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::storage_check {

// The name of the synchronising service whose folder holds `db_path`, or
// nothing. Backslashes count as slashes; letter case does not matter.
std::optional<std::string> synced_folder_provider(std::string_view db_path);

// Logs the warning (target tarnwick_core::config) when there is one.
void check_storage_location(const std::filesystem::path& db_path);

}  // namespace tarnwick::storage_check
