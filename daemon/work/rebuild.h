// Replacing the inferred work items by a reviewed rebuild plan. The plan is
// prepared and reviewed outside the running system; it records the inferred
// rows as they stood (the baseline), which to keep, which removed rows
// duplicate kept ones, and the evidence review behind every decision. The
// whole plan is refused, changing nothing, unless it is fresh, every
// candidate is still exactly as prepared, and every decision is backed by a
// review whose evidence still holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::work_rebuild {

struct Plan {
    std::int64_t reviewed_at = 0;  // Unix seconds
    std::vector<nlohmann::json> baseline;
    std::vector<std::string> keep_ids;
    std::vector<nlohmann::json> evidence_receipts;
    std::map<std::string, std::string> duplicate_of;  // duplicate id -> kept id

    // Reads a plan file: an object (any key order, unknown keys ignored) or
    // an array of the values in the order above (duplicate_of optional).
    static Result<Plan> from_json(std::string_view bytes);
};

struct RebuildReport {
    std::int64_t applied_at = 0;
    std::int64_t briefs_to_regenerate = 0;
    std::int64_t cancelled_work_nudges = 0;
    std::int64_t duplicates_removed = 0;
    std::int64_t previous_active = 0;
    std::int64_t removed = 0;
    std::int64_t retained = 0;
    std::int64_t reviewed_at = 0;

    // Members in alphabetical order, closed work and manual to-dos marked
    // as preserved.
    nlohmann::json to_json() const;
};

// Texts a row offers as its quoted evidence: its "evidence", then the
// quotes of its promise record's evidence list.
std::vector<std::string> quote_candidates(const nlohmann::json& row);

// Applies the plan in one transaction on the write connection; any refusal
// or error rolls everything back.
Result<RebuildReport> replace_inferred_work(db::Connection& conn, const Plan& plan, std::int64_t now);

}  // namespace tarnwick::work_rebuild
