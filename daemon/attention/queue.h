// The attention queue: which captured snapshots still wait for the model,
// the daily budget of model calls, and marking a snapshot finished. Each
// operation is one short job on a connection the caller checked out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::attention {

inline constexpr std::int64_t kQueueWindowS = 172800;  // two days
inline constexpr std::int64_t kDailyClaims = 96;

using SourceTest =
    std::function<bool(std::string_view app, std::optional<std::string_view> url, std::string_view title)>;

// Queues the mail, calendar and meeting captures of the last two days (at
// most 1000, newest first); rows already queued stay as they are.
Result<void> bootstrap_recent_captures(db::Connection& c, const SourceTest& is_source);
// At most 4 pending snapshots of the last two days, newest capture first.
Result<std::vector<db::Snapshot>> pending_snapshots(db::Connection& c);
// Charges one unit of the day's budget, then counts one attempt; false when
// the budget is spent or the row cannot be claimed.
Result<bool> claim_attempt(db::Connection& c, std::string_view snapshot_id, std::int64_t now);
Result<void> mark_processed(db::Connection& c, std::string_view snapshot_id, std::int64_t now);

}  // namespace tarnwick::attention
