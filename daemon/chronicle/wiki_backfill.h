// The wiki backfill: the wiki pass run once over periods chronicled before
// the wiki existed (the hours of the last 72 hours, the days from 90 to 4
// days ago), newest first, at most 200 periods per run. Its progress lives
// in ".wiki-backfill" beside the identity file, so a restart resumes and a
// finished backfill never runs again until the marker goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "daemon/chronicle/passes.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/wiki.h"

namespace tarnwick::chronicle {

inline constexpr std::int64_t kNoPeriodDone = INT64_MAX;

// The marker of the file's text: an object with exactly the three members
// (a repeated one fails) or an array of the three values.
Result<wiki::WikiBackfillMarker> parse_backfill_marker(std::string_view text);
// The stored marker when it reads and is of version 1.
std::optional<wiki::WikiBackfillMarker> read_backfill_marker(const std::filesystem::path& path);

struct BackfillPeriods {
    std::vector<ChronicleEntry> hours, days;  // each newest first
};
Result<BackfillPeriods> backfill_periods(db::Connection& c, std::string_view hour_from, std::string_view hour_to,
                                         std::string_view day_from, std::string_view day_to);

struct WikiBackfillOptions {
    std::filesystem::path identity_path;
    std::chrono::milliseconds pause{1500};  // after each period's wiki pass
    std::size_t ceiling = 200;
};
boost::asio::awaitable<void> wiki_backfill(Context ctx, WikiBackfillOptions o);

}  // namespace tarnwick::chronicle
