// The checks a work nudge passes just before it is shown: the items, loops,
// to-dos and events it was written from still stand as its metadata
// recorded them, and a work check-in still concerns something current.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::attention {

// What the checks read of the work view. Filled by the wiring.
struct RecheckSources {
    // The work revision stamp of a to-do.
    std::function<Result<std::int64_t>(db::Connection&, std::int64_t todo_id)> todo_revision_stamp;
    // The work item's deferral, if any.
    std::function<Result<std::optional<std::int64_t>>(db::Connection&, std::string_view item_id)> deferred_until;
    // Whether the loop is still open and unchanged (revision, last sighting,
    // due time, linked to-do not ticked off).
    std::function<Result<bool>(db::Connection&, std::optional<std::string_view> loop_id,
                               std::optional<std::int64_t> revision, std::optional<std::int64_t> observed_at,
                               std::optional<std::int64_t> due_at)>
        loop_checkin_current;
    // Whether recorded evidence bundles still hold. Empty while evidence
    // cannot be re-checked: metadata that records any is stale.
    std::function<Result<bool>(db::Connection&, const nlohmann::json& meta, std::int64_t now)> evidence_checks_current;
};

// True when every source the metadata records is unchanged.
Result<bool> item_versions_current(db::Connection& c, const RecheckSources& s, const nlohmann::json& meta,
                                   std::int64_t now);
// True for every nudge but a work check-in; a check-in must not have lapsed
// and its reason must still hold. A missing nudge is an error.
Result<bool> nudge_still_relevant(db::Connection& c, const RecheckSources& s, std::string_view nudge_id,
                                  std::int64_t now);

}  // namespace tarnwick::attention
