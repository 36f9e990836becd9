// The user's own version of a wiki page (a "memory"): saved optimistically
// against the revision and texts the user started from, with its history,
// or handed back to automatic generation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/api/e2e_requests.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::wiki_memory {

struct WikiSave {
    std::string slug;
    std::int64_t revision = 0;
    std::string expected_body;
    std::string expected_summary;
    std::string summary;
    std::string body;
    std::string corrections;
    bool resume = false;
};

inline constexpr std::string_view kTooLong = "Memory is too long (summary 2 KB, body 50 KB, corrections 4 KB).";
inline constexpr std::string_view kBlank = "Enter a memory or correction before saving.";
inline constexpr std::string_view kNotFound = "Memory not found.";
inline constexpr std::string_view kChanged = "This memory changed. Reload it before saving; your draft has been kept.";

// The memory of a page: the page, its saved memory (revision 0 and not
// pinned when none), the 30 newest history entries and the cited snapshots.
Result<nlohmann::json> get_personalization_memory(db::Connection& c, std::string_view slug);

// Checks and writes a save in one transaction on the write connection;
// nothing is written when a check fails. Returns the memory after the save.
Result<nlohmann::json> save_personalization_memory(db::Connection& c, const WikiSave& s, std::int64_t now);

// The test route's pages and facts, as its body gives them.
using SeedFact = api::SeedFact;
using SeedPage = api::SeedPage;

// End-to-end test seeding: each page merged into the wiki by slug, title or
// alias (created when none matches), its summary and body saved as written
// by "e2e-seed", its facts recorded. Returns the slugs in order; a title
// that gives no slug is an error and nothing is written.
Result<std::vector<std::string>> seed_wiki_pages(db::Connection& c, const std::vector<SeedPage>& pages,
                                                 std::int64_t now);

}  // namespace tarnwick::wiki_memory
