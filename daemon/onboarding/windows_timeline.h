// The activity timeline that the other desktop OS keeps in its
// "ActivitiesCache.db" under %LOCALAPPDATA%\ConnectedDevicesPlatform. This OS
// keeps no such timeline: without LOCALAPPDATA the reader finds none and
// says so once. The decoding of its rows into seed snapshots is complete
// and serves a copied timeline database wherever LOCALAPPDATA points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/onboarding/seed.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::windows {

inline constexpr std::size_t TIMELINE_ROW_LIMIT = 5000;

struct TimelineRow {
    std::string app0, app1;
    std::optional<std::string> display_name, display_text, description, content_uri, clipboard_b64;
    std::int64_t activity_type = 0;
    std::int64_t ts = 0;
    std::optional<std::int64_t> end_time;
};

std::string activity_app_name(std::string_view app0, std::string_view app1);
std::optional<std::string> decode_clipboard_text(std::string_view payload);
std::optional<db::Snapshot> timeline_snapshot(TimelineRow row);

std::string activity_statement(std::string_view table);
Result<std::vector<TimelineRow>> read_timeline_table(db::Connection& c, std::string_view table, std::int64_t cutoff);
// `local_app_data` is the value of LOCALAPPDATA (none on this OS).
Result<std::uint64_t> import_timeline(db::Db& db, const onboarding::ScreeningContext& ctx,
                                      const std::optional<std::filesystem::path>& local_app_data,
                                      const std::filesystem::path& temp, std::int64_t now);

}  // namespace tarnwick::windows
