// The ranking function inside the full-text engine (tw_best_rows) and the
// state one walk of the matches hands it, shared by the two files of the
// best rows: best_rows_engine.cpp is the function itself as the engine calls
// it for each matching row (scores, the heap of the best, the counts of each
// phrase kept with the connection), best_rows.cpp the walks that run it
// (whole, newest first, by stretches, by pieces). Internal to those files.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::search::engine {

// The type name of the pointer to a walk's State bound to the function.
inline constexpr const char* kStateType = "tw_best_rows_state";

// Better first: the smaller rank, then the smaller rowid.
struct Kept {
    double rank;
    std::int64_t rowid;
};
inline bool better(const Kept& a, const Kept& b) { return a.rank != b.rank ? a.rank < b.rank : a.rowid < b.rowid; }

// Rows holding each phrase, as the engine counts them for its ranking: a
// walk over the phrase's whole list of rows, milliseconds for a word found
// in most rows of a large store. One search ranks the same phrases several
// times (every word, any word, the narrowed pages of the latter), and the
// next search often ranks them again, so the counts are kept with the
// connection, by phrase, for as long as the full-text index is unchanged.
struct PhraseCountCache {
    static constexpr std::size_t kMaxPhrases = 4096;
    // The database's data version the counts were last confirmed at.
    unsigned version = 0;
    // The index's own records of its rows and token totals and of its
    // segments, as they were when the counts were taken; empty: none taken.
    std::string fingerprint;
    sqlite3_int64 rows = -1;
    std::unordered_map<std::string, sqlite3_int64> hits;
    // Words of phrases found in more rows than a bound, with the greatest
    // bound each was found above (`phrase_of_common_words`). Kept whatever
    // the index does meanwhile: added rows only add to a word's rows; should
    // rows have gone, a phrase may be taken for one of common words when it
    // no longer is, and is then walked in stretches where one read would
    // have done, finding the same rows.
    static constexpr std::size_t kMaxWords = 4096;
    std::unordered_map<std::string, std::int64_t> words_above;
};

struct State {
    sqlite3* db = nullptr;
    // The match's phrases in the engine's order, when the match is made of
    // quoted phrases and operators only (the keys of the counts).
    std::optional<std::vector<std::string>> phrases;
    std::size_t limit = 0;  // 0: every row
    std::optional<std::size_t> scored;
    bool counts_only = false;
    // When set, a match of one phrase found in more rows than this is not
    // ranked: its count stops there and the walk ends at its first row.
    std::optional<sqlite3_int64> most_hits;
    bool over = false;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    std::vector<sqlite3_int64> hits;
    // Rows holding each phrase, counted beforehand; unset: counted here.
    std::optional<std::vector<sqlite3_int64>> counted;
    bool ready = false;
    std::vector<double> idf;
    std::vector<double> freq;   // scored phrases
    std::vector<int> all_freq;  // every phrase, for the least length a row can have
    double avgdl = 0;
    std::vector<Kept> heap;  // worst kept on top
    // A cursor on the index's table of row sizes, walked forward beside the
    // matches (rows stream by in rowid order); unset, each row's size is
    // read through the engine, a lookup from the table's root every time.
    sqlite3_stmt* sizes = nullptr;
    std::int64_t sizes_at = -1;  // the rowid the cursor stands on; -1: none
    // The matches come (and the cursor walks) from the newest row down.
    bool descending = false;
    int columns = 0;
    // Rows the match passed by, and the last of them.
    std::int64_t walked = 0;
    std::int64_t last_rowid = 0;
    // Set by the caller when the walk passes every row of the match (no
    // bound on the rowids) or ends at `walk_limit` rows.
    bool whole_walk = false;
    std::optional<std::int64_t> walk_limit;
    // A match of one phrase whose count is not kept: counting its rows first
    // would walk its lists once more before the first row, so the rows are
    // held as they pass and scored when the walk ends, the rows walked being
    // the count. A walk that reaches `hold_until` rows counts them after all.
    struct Held {
        std::int64_t rowid;
        double freq;
        int size;
    };
    bool holding = false;
    std::int64_t hold_until = 0;
    std::vector<Held> held;
    // Whether the count may be kept with the connection, and where.
    bool keyed = false;
    PhraseCountCache* cache = nullptr;
    // Every row walked is held as it passes and none is scored: the caller
    // scores them, from the mean length read here. The rows' lengths are
    // read after the walk (`read_held_lengths`).
    bool collecting = false;
    // Set by another thread once this walk's rows are no longer needed: the
    // walk then ends at its next row, and `stopped` says so.
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
};

// A row's length in tokens from the bytes of its entry in the index's size
// table (one varint per column, kept to 31 bits, summed), as the engine
// decodes it; an SQLite error code for an entry that is not one.
int decode_length(const unsigned char* p, int n, int columns, int& length);
// The function registered on the connection (once per connection).
Result<void> ensure_function(db::Connection& c);
// The match's phrases in the engine's order, when it is made of quoted
// phrases and operators only.
std::optional<std::vector<std::string>> quoted_phrases(std::string_view m);
// The counts kept with the connection.
Result<PhraseCountCache*> count_cache_of(db::Connection& c);
// A walk's state for the match, with its phrases and the connection's counts.
State state_for(db::Connection& c, std::string_view match_text);
// After a walk that ended before it reached the rows it may hold: every row
// of the phrase passed, so the rows walked are its count.
void settle_walk(State& s);

}  // namespace tarnwick::search::engine
