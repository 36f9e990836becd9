// Short lists of what the attention store holds: the events of an attention
// report and the active commitments, each as a small object with the same
// few fields whatever else the stored item carries. The known items handed
// to extraction are built from them.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::attention {

// The report's items of kind "event" (exactly that text), in report order, as
// {id, title, participants, starts_at, status} copied as they are; a missing
// member is null. No `items` array: an empty array.
nlohmann::json attention_item_diag_json(const nlohmann::json& report);

// The rows of a statement selecting item_id, title, participants and status
// (as `active_commitment_diag_entries` does) as {id, kind: "commitment",
// title, participants, status}; the first column that cannot be read as text
// fails the whole list.
Result<nlohmann::json> map_attention_diag_row(db::Statement& rows);

// The active commitments observed after `observed_after`, newest first, at
// most `limit`, as entries.
Result<nlohmann::json> active_commitment_diag_entries(db::Connection& c, std::int64_t observed_after,
                                                      std::int64_t limit);

}  // namespace tarnwick::attention
