// List merges used when a new wiki mention is folded into a stored page.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwick::wiki {

// Appends the incoming names whose lower-case form is new (the stored form
// wins), then keeps the first `cap` entries.
void merge_name_list(std::vector<std::string>& existing, const std::vector<std::string>& incoming, std::size_t cap);
// Appends ids not yet present (exact comparison); keeps the newest 200.
void merge_snapshot_ids(std::vector<std::string>& existing, const std::vector<std::string>& incoming);

}  // namespace tarnwick::wiki
