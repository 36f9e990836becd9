// The user's own settings of one work item (a loop or a to-do): deferral,
// owner, note, priority and a due time the user set or cleared, kept as JSON
// text in `meta` under "work_settings:" and the canonical item id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::loops {

struct WorkSettings {
    std::optional<std::int64_t> deferred_until;
    std::optional<std::string> owner;
    std::string note;
    std::uint8_t priority = 0;
    std::optional<std::int64_t> due_at;
    bool due_cleared = false;
    bool operator==(const WorkSettings&) const = default;
};

// Lenient: text that does not read gives the defaults.
WorkSettings parse_work_settings(std::string_view text);
// Keys in ascending order (the audit record's form).
nlohmann::json work_settings_json(const WorkSettings& s);
// Compact text with the six keys in declaration order (the stored form).
std::string work_settings_text(const WorkSettings& s);

// The settings of the item's canonical loop; only database errors fail.
Result<WorkSettings> load_work_settings(db::Connection& c, std::string_view item_id);

// None when cleared; the user's due time; else the loop's own.
std::optional<std::int64_t> effective_due(const WorkSettings& s, std::optional<std::int64_t> own);

// The instant as local RFC 3339 text, or only "%Y-%m-%d" for 23:59:00 local.
std::optional<std::string> due_local_text(std::int64_t due_at);

}  // namespace tarnwick::loops
