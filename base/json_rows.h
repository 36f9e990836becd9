// Small orderings and selections over lists of JSON values, used while a
// route or a review assembles its JSON.
#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::json_rows {

// Orders rows by their integer `count`, largest first; equal counts keep
// their order. A row that is not an object, has no `count`, or whose count is
// not an integer that fits a signed 64-bit number sorts as 0.
void sort_rows_by_count(std::vector<nlohmann::json>& rows);

// The active events among `items` (objects whose `kind` is exactly "event"
// and whose `status` is exactly "active"), in array order, at most `limit`,
// each reduced to `id`, `participants`, `starts_at`, `status` and `title`
// (null where the item lacks one). Anything but an array gives none.
std::vector<nlohmann::json> active_events(const nlohmann::json& items, std::size_t limit);

}  // namespace tarnwick::json_rows
