// One mention of an entity folded into the wiki: the page found by slug,
// title or alias takes the new names, links and snapshots under fixed caps,
// or a new page is made; either way the page is marked for regeneration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::wiki {

struct WikiMention {
    std::string name;
    std::string page_type;
    std::vector<std::string> aliases;
    std::vector<std::string> related;
    std::vector<std::string> snapshot_ids;
};

// The slug of the page that took the mention; none when the name gives no
// page.
Result<std::optional<std::string>> record_mention(db::Connection& c, const WikiMention& m, std::int64_t now);

}  // namespace tarnwick::wiki
