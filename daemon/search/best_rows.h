// The best rows of a full-text match, in the full-text engine's own ranking
// (its BM25 with every column weighing 1), found without the engine's sort.
// `ORDER BY rank LIMIT n` scores every matching row (which reads each row's
// length from the index's size table) and then sorts all of them, while the
// page keeps only n: here the rows stream by once, the best n are kept in a
// heap, a row whose word counts alone show it cannot beat the n-th kept is
// never scored, and the lengths of the rows scored are read by walking the
// size table beside the matches rather than looking each one up. The scores
// are the engine's arithmetic step for step, so they, and the order, are
// bit for bit those of the query they replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::search {

// The engine's BM25 constants.
inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// The engine's inverse document frequency of a phrase found in `hits` of
// `rows` rows, kept just above zero for phrases in half the rows or more.
double engine_idf(std::int64_t rows, std::int64_t hits);

// The engine's BM25 rank of one row (the negated score: smaller is better)
// from the idf and the count of each phrase in the row, the row's length in
// tokens and the table's mean length, in the engine's own order of
// operations.
double engine_rank(const std::vector<double>& idf, const std::vector<double>& freq, double dl, double avgdl);

struct RankedRow {
    std::int64_t rowid = 0;
    double score = 0.0;  // the negated rank: larger is better
};

struct BestRowsQuery {
    // Score only the first `scored` phrases of the match (the later ones
    // merely narrow the rows), as the engine scores a match of those alone;
    // every phrase when unset.
    std::optional<std::size_t> scored;
    // Only rows with a rowid at least this.
    std::optional<std::int64_t> min_rowid;
    // Only the row with this rowid.
    std::optional<std::int64_t> only_rowid;
};

// The best `limit` rows of snapshots_fts matching `match_text`, best first:
// the rows, order and scores of
//   SELECT rowid, -rank FROM snapshots_fts WHERE snapshots_fts MATCH ?
//   ORDER BY rank LIMIT limit
// (equal scores by ascending rowid, as the engine's sort leaves them). A
// negative limit keeps every row.
Result<std::vector<RankedRow>> best_rows(db::Connection& c, std::string_view match_text, std::int64_t limit,
                                         const BestRowsQuery& q = {});

// The best `limit` rows among the `newest` (at least 1) matches with the
// largest rowids, as best_rows gives them with `min_rowid` at the oldest of
// those; found in one walk of the matches from the newest down, which stops
// after `newest` of them.
struct NewestRows {
    std::vector<RankedRow> rows;
    // The oldest rowid ranked, when `newest` rows matched or more; unset
    // when fewer did, and so every match was ranked.
    std::optional<std::int64_t> floor;
};
Result<NewestRows> best_newest_rows(db::Connection& c, std::string_view match_text, std::int64_t limit,
                                    std::int64_t newest);

// The same rows as best_newest_rows, found a stretch of rowids at a time,
// each stretch in a read of its own sized so that it takes about `aim`:
// no search holds a connection for the whole walk of a common word or
// phrase over a large store. The rows holding each phrase (the ranking's
// weights) are counted the same way first, up to the newest row at the
// start, and rows stored meanwhile are left to the next search. A match
// other than quoted phrases and operators is ranked in one read. No
// stretch is shorter than `least_rows` rowids: each query has a start-up
// cost of its own, which shorter stretches would not bring down.
Result<NewestRows> best_newest_rows_in_stretches(db::Db& db, std::string_view match_text, std::int64_t limit,
                                                 std::int64_t newest, std::chrono::steady_clock::duration aim,
                                                 std::int64_t least_rows = std::int64_t{1} << 16);

// The rows and order of best_newest_rows for a match of one phrase (a word
// or quoted words), found without counting the rows that hold the phrase.
// With one phrase the engine's score of a row is the phrase's weight, which
// that count sets and which is the same for every row, times a part of the
// row's own (how often the phrase occurs in it, its length against the
// mean); the rows are ordered by that part, and each row's score here is
// that part alone. The count is a walk over every row of the phrase, which
// for a phrase of common words costs more than the ranking itself. The
// newest stretch of `least_rows` rowids is walked in one read, down and only
// as far as the matches asked; the rest a stretch per read (none shorter
// than `least_rows`), by threads beside this one (one for each reader of
// the pool past the second, each only while another reader is left free),
// begun while the newest stretch is read when its first part says it will
// not hold the matches asked, and by this one once it is read. Nothing
// when the match is not one phrase, or when two rows' parts are so close
// that multiplied by the weight they might round to one score, which only
// the count could settle.
Result<std::optional<NewestRows>> newest_rows_of_one_phrase(db::Db& db, std::string_view match_text,
                                                            std::int64_t limit, std::int64_t newest,
                                                            std::int64_t least_rows = std::int64_t{1} << 16);

// Whether the match is one quoted phrase of several words each of which
// more than `most_rows` rows hold: the walk of such a phrase passes most of
// their rows, however few hold the phrase itself. Each word is counted no
// further than that.
Result<bool> phrase_of_common_words(db::Connection& c, std::string_view match_text, std::int64_t most_rows);

// best_newest_rows, unless the match is one word that more than
// `most_rows` rows hold: then nothing, found by counting the word's rows no
// further than that, before any row is ranked. Such a word is worth ranking
// in stretches; any other match is ranked here in one read: for several
// words or a phrase, starting each stretch costs about as much as the walk.
// For a rarer word this is one full-text query: the count is the one the
// ranking's weights need anyway.
Result<std::optional<NewestRows>> best_newest_rows_unless_common(db::Connection& c, std::string_view match_text,
                                                                std::int64_t limit, std::int64_t newest,
                                                                std::int64_t most_rows);

// The rows in the table and the rows holding each phrase of the match, as
// the engine counts them for its ranking; nothing when no row matches.
// Counts are kept with the connection while the database is unchanged, for
// this and the rankings above; inside a transaction that has read already,
// counts kept for every phrase are answered without a full-text query.
struct PhraseCounts {
    std::int64_t rows = 0;
    std::vector<std::int64_t> hits;
};
Result<std::optional<PhraseCounts>> phrase_counts(db::Connection& c, std::string_view match_text);

}  // namespace tarnwick::search
