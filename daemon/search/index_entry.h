// Rows of the topic index (`index_entries`) as a full-text search over it
// reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::search {

struct IndexEntry {
    std::int64_t id = 0;
    std::string topic;
    std::vector<std::string> entities;
    std::optional<std::string> domain;
    std::vector<std::string> snapshot_ids;
    std::int64_t created_at = 0;
};

// One row of (id, topic, entities, domain, snapshot_ids, created_at).
// `entities` is split at every ";" (empty pieces kept, none trimmed; NULL or
// empty gives no entity); `snapshot_ids` that is not a JSON array of strings
// gives no id.
Result<IndexEntry> read_index_entry(const db::Statement& row);

// The best `limit` topic-index entries for a full-text match text.
Result<std::vector<IndexEntry>> search_index_entries(db::Connection& c, std::string_view match_text,
                                                     std::int64_t limit);

}  // namespace tarnwick::search
