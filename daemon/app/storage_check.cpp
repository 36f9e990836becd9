#include "daemon/app/storage_check.h"

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::storage_check {

std::optional<std::string> synced_folder_provider(std::string_view db_path) {
    static constexpr std::pair<std::string_view, std::string_view> needles[] = {
        {"mobile documents/com~apple~clouddocs", "iCloud Drive"},
        {"/dropbox/", "Dropbox"},
        {"/onedrive", "OneDrive"},
        {"/google drive/", "Google Drive"},
        {"/googledrive/", "Google Drive"},
        {"/gvfs/google-drive:", "Google Drive"},
        {"/nextcloud/", "Nextcloud"},
        {"/owncloud/", "ownCloud"},
        {"/pclouddrive/", "pCloud"},
    };
    std::string text = text::from_utf8_lossy(db_path);
    std::replace(text.begin(), text.end(), '\\', '/');
    text = text::to_lower(text);
    for (const auto& [needle, provider] : needles)
        if (text.find(needle) != std::string::npos) return std::string(provider);
    return std::nullopt;
}

void check_storage_location(const std::filesystem::path& db_path) {
    auto provider = synced_folder_provider(db_path.string());
    if (!provider) return;
    static const auto log = log::get("tarnwick_core::config");
    log.warn(
        "database path is inside {0}, a folder a cloud service synchronises: the service may hold the file "
        "back as a placeholder, the store must not be opened from more than one machine, and large stores "
        "sync slowly. db=\"{1}\"",
        *provider, db_path.string());
}

}  // namespace tarnwick::storage_check
