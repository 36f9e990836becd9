// Small pieces other subsystems call: the recent-output row reader, the
// unique wiki-match list, the navigation-member stripper for prompt JSON and
// the edge-punctuation test of copied words.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
struct RecentOutputRow {
    std::string app;
    std::string output;
    std::optional<std::string> sent_text;
    std::optional<std::string> send_grade;
    std::optional<std::int64_t> sent_at;
    std::int64_t created_at = 0;
    std::optional<std::string> verdict;
};
// Reads every row of a statement selecting the seven columns in order; the
// first error fails the whole list.
Result<std::vector<RecentOutputRow>> read_recent_output_rows(Statement& st);
}  // namespace tarnwick::db

namespace tarnwick::wiki {
struct WikiPageMatch {
    std::string slug;
    std::string query;
    std::string matched_by;
};
void push_unique_match(const std::vector<std::string>& excluded, std::vector<WikiPageMatch>& out, WikiPageMatch m);
}  // namespace tarnwick::wiki

namespace tarnwick::nudges {
// Removes "historical_summaries_for_navigation" and "navigation_only" at
// every depth.
void strip_navigation_members(nlohmann::json& v);
}  // namespace tarnwick::nudges

namespace tarnwick::clipboard {
bool is_edge_punctuation(char32_t c);
}  // namespace tarnwick::clipboard
