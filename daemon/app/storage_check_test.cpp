#include "daemon/app/storage_check.h"

#include <gtest/gtest.h>

namespace tarnwick::storage_check {
namespace {

TEST(StorageCheck, SyncedFolderProviders) {
    struct Case {
        std::string_view path;
        std::optional<std::string> provider;
    };
    const Case cases[] = {
        {R"(C:\Users\Ann\Dropbox\tarnwick\tarnwick.db)", "Dropbox"},
        {R"(C:\Users\Ann\OneDrive\Documents\tarnwick.db)", "OneDrive"},
        {R"(D:\OneDriveBackup\tarnwick.db)", "OneDrive"},
        {"c:/users/ann/onedrive - contoso/x.db", "OneDrive"},
        {"/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/t.db", "iCloud Drive"},
        {"/home/ann/Google Drive/t.db", "Google Drive"},
        {"/home/ann/GoogleDrive/t.db", "Google Drive"},
        {"/home/ann/DROPBOX/x/onedrive/t.db", "Dropbox"},  // the first needle found wins
        {"/run/user/1000/gvfs/google-drive:host=example.com,user=ann/t.db", "Google Drive"},
        {"/home/ann/Nextcloud/t.db", "Nextcloud"},
        {"/home/ann/pCloudDrive/t.db", "pCloud"},
        {R"(C:\Users\Ann\AppData\Roaming\tarnwick\tarnwick.db)", std::nullopt},
        {R"(G:\My Drive\tarnwick.db)", std::nullopt},
        {"/home/ann/.local/share/tarnwick/tarnwick.db", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(synced_folder_provider(c.path), c.provider) << c.path;
}

}  // namespace
}  // namespace tarnwick::storage_check
