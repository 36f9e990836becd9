// The browsers' recent history as seed snapshots: the Chromium family's
// "History" files and Firefox's "places.sqlite", in the profile folders
// this OS keeps them in (~/.config/<browser>/..., ~/.mozilla/firefox/...).
// Each file is copied before it is read, since the browser may hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/onboarding/seed.h"

namespace tarnwick::browser {

inline constexpr std::int64_t HISTORY_WINDOW_DAYS = 90;
inline constexpr int HISTORY_ROW_LIMIT = 3000;

// Where this OS keeps the profiles: the config folder (~/.config) for the
// Chromium family, the home folder for Firefox (~/.mozilla/firefox).
struct BrowserRoots {
    std::filesystem::path config_home;
    std::filesystem::path home;
    std::filesystem::path temp;  // where copies are made
};
BrowserRoots default_roots();

std::vector<std::pair<std::filesystem::path, std::string>> chromium_history_files(const BrowserRoots& roots);
std::optional<std::filesystem::path> newest_firefox_places(const BrowserRoots& roots);
Result<std::uint64_t> import_chromium_history(db::Db& db, const onboarding::ScreeningContext& ctx,
                                              const std::filesystem::path& path, const std::string& name,
                                              const BrowserRoots& roots, std::int64_t now);
Result<std::uint64_t> import_firefox_history(db::Db& db, const onboarding::ScreeningContext& ctx,
                                             const std::filesystem::path& path, const BrowserRoots& roots,
                                             std::int64_t now);
std::optional<db::Snapshot> history_item(const std::string& url, const std::string& title, std::string_view browser,
                                         std::int64_t visited_at);

}  // namespace tarnwick::browser
