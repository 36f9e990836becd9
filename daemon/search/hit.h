// Full-text search over captured snapshots: the match text built from a
// user's query, the hit record every search returns, the snippet around the
// first matching words, and the BM25 queries over snapshots_fts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot_hit.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::search {

// One search result.
using SearchHit = db::SnapshotHit;

// Every whitespace-separated piece of the query becomes one double-quoted
// FTS5 phrase (inner quotes doubled), so operator words and punctuation are
// matched literally; words the user put between quotes stay together as one
// phrase. Whitespace only gives the empty text.
std::string fts_match_text(std::string_view query);

// The distinct lower-cased phrases of a match text, in order of first
// appearance; text outside quotes is ignored.
std::vector<std::string> fts_phrases(std::string_view match_text);

// The pieces of a match text as `fts_match_text` writes it: each quoted
// phrase whole, its quotes included. A phrase of several words is one piece,
// so its spaces never split it.
std::vector<std::string_view> fts_pieces(std::string_view match_text);

// Full Unicode lower case, and for each output byte the byte offset in the
// text of the character it came from.
struct LoweredText {
    std::string low;
    // One entry per byte of `low`; left empty when every byte is its own
    // (text of ASCII only, the common case), which spares a table eight
    // times the text's size.
    std::vector<std::size_t> map;
    std::size_t source(std::size_t i) const { return map.empty() ? i : map[i]; }
};
LoweredText lowercase_with_offsets(std::string_view text);

// About 400 bytes of `text` around the first occurrence of any term, with
// "…" where the text was cut: `plain` as it is, `marked` with every
// occurrence of a term that is a whole word of the text (not a piece of a
// longer word: "on" in "conversation" is not marked) in brackets.
struct Excerpt {
    std::string plain;
    std::string marked;
};
// Without `marks` the marked form is left empty (it is not made).
Excerpt excerpt(std::string_view text, const std::vector<std::string>& terms, bool marks = true);
// The marked form alone.
std::string snippet(std::string_view text, const std::vector<std::string>& terms);

// Reads one row of the eleven hit columns (snapshot_id, app, window_title,
// url, domain, captured_at, text, score, focused_name, focused_role,
// focused_path) into a hit whose text (and marked text) is the excerpt for
// `terms`.
Result<SearchHit> snapshot_hit_from_row(const db::Statement& row, const std::vector<std::string>& terms);

// Whether a full-text search makes each hit's excerpt as it reads the row,
// or keeps the row's whole text in `whole_text` for `make_excerpt` once the
// hits to show are chosen.
enum class Excerpts { made, later };

// Makes the excerpt of a hit whose whole text was kept (see `Excerpts`);
// a hit with its excerpt made already is left as it is.
void make_excerpt(SearchHit& hit, const std::vector<std::string>& terms, bool marks);

}  // namespace tarnwick::search

namespace tarnwick::search {
struct NewestRows;
}

namespace tarnwick::search::bm25 {

// The best `limit` snapshots for a match text, best first (score is the
// negated FTS5 rank, so larger is better).
Result<std::vector<search::SearchHit>> search(db::Connection& c, std::string_view match_text,
                                              std::int64_t limit, Excerpts excerpts = Excerpts::made);

// The same hits as the engine's own ranking query gives them: every
// matching row ranked and sorted, then joined. `search` must equal it; it
// is also what `search` falls back to when a ranked row has no snapshot.
Result<std::vector<search::SearchHit>> search_engine_sorted(db::Connection& c, std::string_view match_text,
                                                            std::int64_t limit);

// The same search ranking only the `newest` (at least 1) most recently
// stored snapshots that match: ranking costs a read per matching row, so a
// query that matches most of a large store stays bounded. When fewer match,
// the result equals `search`.
Result<std::vector<search::SearchHit>> search_newest(db::Connection& c, std::string_view match_text,
                                                     std::int64_t limit, std::int64_t newest);

// The hits of search_newest for rows ranked already (by
// `best_newest_rows_in_stretches`, outside this read).
Result<std::vector<search::SearchHit>> hits_of_newest(db::Connection& c, std::string_view match_text,
                                                      std::int64_t limit, const search::NewestRows& ranked,
                                                      Excerpts excerpts = Excerpts::made);

}  // namespace tarnwick::search::bm25

namespace tarnwick::search {

// The same search restricted to from <= captured_at < to.
Result<std::vector<SearchHit>> snapshot_candidates_fts(db::Connection& c, std::string_view match_text,
                                                       std::int64_t from, std::int64_t to,
                                                       std::int64_t limit);

}  // namespace tarnwick::search
