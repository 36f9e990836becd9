// Chronicle rows as the search reads them: the six levels with their names,
// one stored entry, and the read of one entry by level and period key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {

enum class ChronicleLevel : std::uint8_t { hour, day, week, month, year, decade };

const char* level_name(ChronicleLevel l);
// None for any text but the six level names.
std::optional<ChronicleLevel> period_level_from_name(std::string_view name);

struct ChronicleEntry {
    std::string chronicle_id;
    ChronicleLevel level = ChronicleLevel::hour;
    std::string period_key;
    std::string summary_text;
    std::vector<std::string> snapshot_ids;
    std::vector<std::string> child_ids;
    std::optional<std::int64_t> token_count;
    std::int64_t generated_at = 0;
    std::optional<std::string> model_used;
    bool is_dirty = false;
};

// The ten chronicle columns in entry order; a level outside the six names
// is an error of the row.
Result<ChronicleEntry> map_chronicle_row(const db::Statement& row);

Result<std::optional<ChronicleEntry>> get_chronicle_entry(db::Connection& c, ChronicleLevel level,
                                                          std::string_view period_key);

}  // namespace tarnwick::chronicle
