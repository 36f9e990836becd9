// The OR form of a full-text query (any of its words) ranked over fewer
// rows. Ranking an OR that holds a word found in most captures ("the",
// "and") scores and sorts nearly every row of the store, while the best
// rows are decided by the rarer words. Each word's share of a row's score
// has a known ceiling (its inverse document frequency times 2.2), so the
// words whose ceilings together stay below the score the best rows must
// reach cannot lift a row into the result on their own: only rows holding
// at least one of the other words are ranked, each with its whole score
// over every word. When the cut cannot be proven for a query the plain
// OR runs, so the result is always the plain OR's, row for row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::search {

// How the page was found: every row ranked; only the rows of the rarer
// words ranked; only the rows holding one of the sets of words that can
// reach it; or the rows of the words in less than half the store ranked by
// those words alone.
enum class OrRanking { every_row, rarer_rows, phrase_sets, heavier_rows };

// A ranked page: snapshot id and score (the negated rank), best first.
using RankedPage = std::vector<std::pair<std::string, double>>;

struct OrFormIds {
    std::vector<std::string> ids;  // best first
    OrRanking how = OrRanking::every_row;
};

// The best `limit` snapshot ids for the OR of the match text's phrases, in
// the order of `SELECT ... WHERE snapshots_fts MATCH <or text> ORDER BY rank
// LIMIT limit` joined to snapshots. `floor` is a score (negated rank) that
// the limit-th best row is known to reach, such as the limit-th score of the
// same phrases taken together; without one, a floor is read from the rows
// of the rarest phrases when those are few, and otherwise only words in half
// the store or more are left out of the narrowing. `and_page`, when given,
// is the AND form's page of the same limit whose last score is `floor`.
Result<OrFormIds> or_form_ids(db::Connection& c, std::string_view match_text, std::optional<double> floor,
                              std::int64_t limit, const RankedPage* and_page = nullptr);

}  // namespace tarnwick::search
