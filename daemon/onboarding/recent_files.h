// The desktop's list of recently used files, read once at the first start
// so that the memory begins with what the user has been working on: the
// last 90 days, newest first, each file a seed snapshot screened like
// captured text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/onboarding/seed.h"
#include "platform/recent_items.h"

namespace tarnwick::onboarding {

inline constexpr std::size_t RECENT_ITEM_LIMIT = 5000;

// Reads the desktop's list; filled by the wiring with this OS's reader.
using RecentItemsReader = std::function<Result<std::vector<platform::RecentItem>>()>;

// None for an entry without a time, a program or anything to show.
std::optional<db::Snapshot> recent_item_snapshot(const platform::RecentItem& item);

// The number of snapshots stored.
Result<std::uint64_t> import_recent_items(db::Db& db, const ScreeningContext& ctx, const RecentItemsReader& read,
                                          std::int64_t now);

}  // namespace tarnwick::onboarding
