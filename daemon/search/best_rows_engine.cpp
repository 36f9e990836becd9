// The best rows' ranking function inside the full-text engine: the engine
// calls it for each row its match passes (best_rows_engine.h says what the
// walks hand it); it scores the row as the engine's own BM25 would, keeps
// the best in a heap, passes by a row whose word counts show it cannot
// beat the worst kept, and keeps the rows holding each phrase with the
// connection for the next ranking of the same phrases.
#include "daemon/search/best_rows.h"
#include "daemon/search/best_rows_engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "daemon/db/pool.h"

// The full-text engine's interface for ranking functions (Fts5ExtensionApi,
// fts5_api) comes with sqlite3.h.

namespace tarnwick::search {

double engine_idf(std::int64_t rows, std::int64_t hits) {
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    return idf;
}

// Each step is the engine's own arithmetic in its own order (no fused
// multiply-add), so the value is bit for bit the one its ranking gives.
#if !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
double engine_rank(const std::vector<double>& idf, const std::vector<double>& freq, double dl, double avgdl) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    constexpr double k1 = kBm25K1;
    constexpr double b = kBm25B;
    double score = 0.0;
    for (std::size_t i = 0; i < idf.size(); ++i) {
        const double f = freq[i];
        score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * dl / avgdl)));
    }
    return -1.0 * score;
}


namespace engine {
void free_cache(void* p) { delete static_cast<PhraseCountCache*>(p); }

// The full-text index's averages record (rows and token totals) and its
// structure record (the segments, with a count of leaves ever written):
// every write to the index changes one of them at its commit, a write to
// any other table changes neither. Empty when they cannot be read.
std::string index_fingerprint(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, block FROM snapshots_fts_data WHERE id IN (1, 10) ORDER BY id", -1, &st,
                           nullptr) != SQLITE_OK)
        return {};
    std::string out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 1));
        const int n = sqlite3_column_bytes(st, 1);
        out += std::to_string(sqlite3_column_int64(st, 0)) + ":" + std::to_string(n) + ":";
        if (p && n > 0) out.append(p, static_cast<std::size_t>(n));
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? out : std::string();
}

// Whether the counts kept still hold at the data version `version` of the
// transaction reading: at once when the database is unchanged since they
// were confirmed, otherwise when the index is (a write to another table
// leaves them true). Counts that no longer hold are dropped.
bool counts_hold(sqlite3* db, PhraseCountCache& cache, unsigned version) {
    if (cache.version == version && !cache.fingerprint.empty()) return true;
    std::string now = index_fingerprint(db);
    cache.version = version;
    if (!now.empty() && now == cache.fingerprint) return true;
    cache.hits.clear();
    cache.rows = -1;
    cache.fingerprint = std::move(now);
    return false;
}


// Rows a walk holds unscored at most before it counts its phrase: a rare
// word's every row, without holding much of a common one. A phrase of
// several words costs far more per row (its words' positions are matched
// in every row), so all of a bounded walk is held, 24 bytes a row: its
// rows are walked once instead of twice.
constexpr std::int64_t kHeldRows = 1024;
constexpr std::int64_t kHeldPhraseRows = 20'000;

// Farther than this, the cursor seeks instead of stepping row by row.
constexpr std::int64_t kSizeSteps = 8;


// A row's length in tokens from the index's size table, decoded as the
// engine decodes it: one varint per column (kept to 31 bits), summed.
int row_length(State& s, std::int64_t rowid, int& length) {
    // How far the cursor still has to go to reach `rowid`, in its direction;
    // negative when it has passed it.
    auto ahead = [&] { return s.descending ? s.sizes_at - rowid : rowid - s.sizes_at; };
    if (s.sizes_at < 0 || ahead() < 0 || ahead() > kSizeSteps) {
        sqlite3_reset(s.sizes);
        sqlite3_bind_int64(s.sizes, 1, rowid);
        s.sizes_at = -1;
    }
    while (s.sizes_at < 0 || ahead() > 0) {
        const int rc = sqlite3_step(s.sizes);
        if (rc != SQLITE_ROW) {
            s.sizes_at = -1;
            return rc == SQLITE_DONE ? SQLITE_CORRUPT_VTAB : rc;
        }
        s.sizes_at = sqlite3_column_int64(s.sizes, 0);
    }
    if (s.sizes_at != rowid) return SQLITE_CORRUPT_VTAB;
    return decode_length(static_cast<const unsigned char*>(sqlite3_column_blob(s.sizes, 1)),
                         sqlite3_column_bytes(s.sizes, 1), s.columns, length);
}

int decode_length(const unsigned char* p, int n, int columns, int& length) {
    int at = 0;
    length = 0;
    for (int col = 0; col < columns; ++col) {
        std::uint64_t v = 0;
        for (int used = 0;; ++used) {
            if (at >= n) return SQLITE_CORRUPT_VTAB;
            const unsigned char b = p[at++];
            if (used == 8) {
                v = (v << 8) | b;
                break;
            }
            v = (v << 7) | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        length += static_cast<int>(v & 0x7FFFFFFF);
    }
    return at == n ? SQLITE_OK : SQLITE_CORRUPT_VTAB;
}

struct Tally {
    sqlite3_int64 hits = 0;
    // Counting stops one row past this; unset: every row is counted.
    std::optional<sqlite3_int64> most;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
    auto* t = static_cast<Tally*>(user);
    ++t->hits;
    // The engine takes SQLITE_DONE as the end of the walk, not a failure.
    return t->most && t->hits > *t->most ? SQLITE_DONE : SQLITE_OK;
}

// The rows holding phrase i of the match, from the connection's counts
// when the database is as it was when they were taken.
int phrase_hits(const Fts5ExtensionApi* api, Fts5Context* fts, State& s, int i, bool keyed,
                sqlite3_int64& hits) {
    auto* cache = static_cast<PhraseCountCache*>(api->xUserData(fts));
    const std::string* key = keyed ? &(*s.phrases)[static_cast<std::size_t>(i)] : nullptr;
    if (key)
        if (auto it = cache->hits.find(*key); it != cache->hits.end()) {
            hits = it->second;
            return SQLITE_OK;
        }
    Tally tally{0, s.most_hits};
    const int rc = api->xQueryPhrase(fts, i, &tally, count_row);
    hits = tally.hits;
    // A count cut short is no count to keep.
    const bool whole = !s.most_hits || hits <= *s.most_hits;
    if (rc == SQLITE_OK && whole && key && cache->hits.size() < PhraseCountCache::kMaxPhrases)
        cache->hits.emplace(*key, hits);
    return rc;
}

// What the engine reads once per query for its ranking: rows in the table,
// their mean length and each scored phrase's idf.
int prepare_state(const Fts5ExtensionApi* api, Fts5Context* fts, State& s) {
    const int phrases = api->xPhraseCount(fts);
    const int n = s.scored ? static_cast<int>(std::min<std::size_t>(*s.scored, static_cast<std::size_t>(phrases)))
                           : phrases;
    int rc = api->xRowCount(fts, &s.rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &s.tokens);
    if (rc != SQLITE_OK) return rc;
    if (s.collecting) {
        s.avgdl = static_cast<double>(s.tokens) / static_cast<double>(s.rows);
        s.columns = api->xColumnCount(fts);
        s.freq.assign(1, 0.0);
        s.all_freq.assign(static_cast<std::size_t>(phrases), 0);
        s.ready = true;
        return SQLITE_OK;
    }
    // The counts are reused only while the index holds what they were
    // counted on (the same data version, which any commit from this
    // connection or another changes, or else the same index records) and no
    // write of this connection is pending.
    unsigned version = 0;
    const bool keyed = !s.counted && s.phrases && s.phrases->size() == static_cast<std::size_t>(phrases) &&
                       sqlite3_txn_state(s.db, "main") != SQLITE_TXN_WRITE &&
                       sqlite3_file_control(s.db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
    if (keyed) {
        auto* cache = static_cast<PhraseCountCache*>(api->xUserData(fts));
        if (!counts_hold(s.db, *cache, version) || cache->rows != s.rows) {
            cache->hits.clear();
            cache->rows = s.rows;
        }
    }
    s.avgdl = static_cast<double>(s.tokens) / static_cast<double>(s.rows);
    s.idf.clear();
    s.hits.clear();
    s.keyed = keyed;
    s.cache = static_cast<PhraseCountCache*>(api->xUserData(fts));
    s.columns = api->xColumnCount(fts);
    // One phrase, scored, not counted yet: its rows are held until the walk
    // tells the count.
    const bool kept = keyed && s.cache->hits.count(s.phrases->front());
    if (s.whole_walk && !s.counts_only && !s.counted && phrases == 1 && n == 1 && !kept) {
        s.holding = true;
        const bool words = s.phrases && s.phrases->front().find(' ') != std::string::npos;
        const std::int64_t most = words ? kHeldPhraseRows : kHeldRows;
        s.hold_until = std::min(most, s.walk_limit.value_or(most));
        s.freq.assign(1, 0.0);
        s.all_freq.assign(1, 0);
        s.ready = true;
        return SQLITE_OK;
    }
    for (int i = 0; i < n; ++i) {
        sqlite3_int64 hits = 0;
        if (s.counted && s.counted->size() == static_cast<std::size_t>(phrases))
            hits = (*s.counted)[static_cast<std::size_t>(i)];
        else
            rc = phrase_hits(api, fts, s, i, keyed, hits);
        if (rc != SQLITE_OK) return rc;
        if (s.most_hits && hits > *s.most_hits) {
            s.over = true;
            return SQLITE_OK;
        }
        s.hits.push_back(hits);
        s.idf.push_back(engine_idf(s.rows, hits));
    }
    s.freq.assign(static_cast<std::size_t>(n), 0.0);
    s.all_freq.assign(static_cast<std::size_t>(phrases), 0);
    s.ready = true;
    return SQLITE_OK;
}

// Above any score a row with these counts can have: each phrase's share
// falls as the row grows, and a row is at least as long as the times any
// one phrase occurs in it. Raised a little so that rounding never puts a
// score above it.
double score_ceiling(const State& s) {
    constexpr double k1 = kBm25K1;
    constexpr double b = kBm25B;
    int least = 0;
    for (int f : s.all_freq) least = std::max(least, f);
    double out = 0;
    for (std::size_t i = 0; i < s.idf.size(); ++i) {
        const double f = s.freq[i];
        if (f > 0) out += s.idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * least / s.avgdl)));
    }
    return out * (1.0 + 1e-9);
}

void offer(State& s, const Kept& row) {
    if (s.limit == 0 || s.heap.size() < s.limit) {
        s.heap.push_back(row);
        std::push_heap(s.heap.begin(), s.heap.end(), better);
    } else if (better(row, s.heap.front())) {
        std::pop_heap(s.heap.begin(), s.heap.end(), better);
        s.heap.back() = row;
        std::push_heap(s.heap.begin(), s.heap.end(), better);
    }
}

// The held rows scored, once the phrase's count is known.
void score_held(State& s, sqlite3_int64 hits) {
    s.hits.assign(1, hits);
    s.idf.assign(1, engine_idf(s.rows, hits));
    s.holding = false;
    std::vector<double> freq(1);
    for (const auto& h : s.held) {
        freq[0] = h.freq;
        offer(s, {engine_rank(s.idf, freq, static_cast<double>(h.size), s.avgdl), h.rowid});
    }
    s.held.clear();
    s.held.shrink_to_fit();
}

// The walk goes on past the rows held: the phrase's rows are counted as
// the engine counts them, and the held rows scored.
int count_held(const Fts5ExtensionApi* api, Fts5Context* fts, State& s) {
    sqlite3_int64 hits = 0;
    const int rc = phrase_hits(api, fts, s, 0, s.keyed, hits);
    if (rc != SQLITE_OK) return rc;
    if (s.most_hits && hits > *s.most_hits) {
        s.over = true;
        s.holding = false;
        s.held.clear();
        return SQLITE_OK;
    }
    score_held(s, hits);
    return SQLITE_OK;
}

// After a walk that ended before it reached the rows it may hold: every row
// of the phrase passed, so the rows walked are its count (kept with the
// connection as a count taken by the engine would be).
void settle_walk(State& s) {
    if (!s.holding || s.over) return;
    const sqlite3_int64 hits = s.walked;
    if (s.keyed && s.cache && s.cache->hits.size() < PhraseCountCache::kMaxPhrases)
        s.cache->hits.emplace(s.phrases->front(), hits);
    score_held(s, hits);
}

void keep_best(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
    auto* s = nval > 0 ? static_cast<State*>(sqlite3_value_pointer(vals[0], kStateType)) : nullptr;
    if (!s) {
        sqlite3_result_error(ctx, "tw_best_rows: no state", -1);
        return;
    }
    if (s->stop && s->stop->load(std::memory_order_relaxed)) {
        // Ends the walk at once; the caller asks `stopped`, not the error.
        s->stopped = true;
        sqlite3_result_error(ctx, "tw_best_rows: the walk is no longer needed", -1);
        return;
    }
    int rc = s->ready ? SQLITE_OK : prepare_state(api, fts, *s);
    if (s->over) {
        // Ends the walk at once; the caller asks `over`, not the error.
        sqlite3_result_error(ctx, "tw_best_rows: the phrase is in more rows than asked", -1);
        return;
    }
    if (s->counts_only) {
        if (rc != SQLITE_OK) sqlite3_result_error_code(ctx, rc);
        return;
    }
    ++s->walked;
    s->last_rowid = api->xRowid(fts);
    int inst = 0;
    if (rc == SQLITE_OK) {
        std::fill(s->freq.begin(), s->freq.end(), 0.0);
        std::fill(s->all_freq.begin(), s->all_freq.end(), 0);
        rc = api->xInstCount(fts, &inst);
    }
    for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
        int phrase = 0, col = 0, off = 0;
        rc = api->xInst(fts, i, &phrase, &col, &off);
        if (rc != SQLITE_OK || phrase < 0) continue;
        const auto p = static_cast<std::size_t>(phrase);
        if (p < s->freq.size()) s->freq[p] += 1.0;
        if (p < s->all_freq.size()) ++s->all_freq[p];
    }
    if (rc == SQLITE_OK && s->collecting) {
        // Its length is read once the walk is over.
        s->held.push_back({api->xRowid(fts), s->freq[0], 0});
    } else if (rc == SQLITE_OK && s->holding) {
        int size = 0;
        rc = s->sizes ? row_length(*s, api->xRowid(fts), size) : api->xColumnSize(fts, -1, &size);
        if (rc == SQLITE_OK) s->held.push_back({api->xRowid(fts), s->freq[0], size});
        if (rc == SQLITE_OK && s->most_hits && s->walked > *s->most_hits) {
            // More rows than allowed have passed: as a count would tell.
            s->over = true;
            s->holding = false;
            s->held.clear();
            sqlite3_result_error(ctx, "tw_best_rows: the phrase is in more rows than asked", -1);
            return;
        }
        // The walk may go on past the rows held: the phrase is counted now.
        if (rc == SQLITE_OK && s->walked >= s->hold_until) rc = count_held(api, fts, *s);
        if (s->over) {
            sqlite3_result_error(ctx, "tw_best_rows: the phrase is in more rows than asked", -1);
            return;
        }
    } else if (rc == SQLITE_OK) {
        const bool full = s->limit > 0 && s->heap.size() >= s->limit;
        // A row that cannot beat the worst row kept is not scored: its
        // length is the one read per row that costs.
        if (!full || score_ceiling(*s) >= -s->heap.front().rank) {
            int size = 0;
            rc = s->sizes ? row_length(*s, api->xRowid(fts), size) : api->xColumnSize(fts, -1, &size);
            if (rc == SQLITE_OK) offer(*s, {engine_rank(s->idf, s->freq, static_cast<double>(size), s->avgdl), api->xRowid(fts)});
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    sqlite3_result_null(ctx);
}

void ready_marker(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); }

constexpr const char* kCountsType = "tw_kept_counts_out";


// 1 with the counts of every phrase of the match filled in from those kept
// with the connection, 0 when any is missing or may be stale: the data
// version is that of the rows being read only inside a read transaction.
void kept_counts(sqlite3_context* ctx, int nval, sqlite3_value** vals) {
    auto* cache = static_cast<PhraseCountCache*>(sqlite3_user_data(ctx));
    auto* out = nval > 1 ? static_cast<PhraseCounts*>(sqlite3_value_pointer(vals[1], kCountsType)) : nullptr;
    sqlite3* db = sqlite3_context_db_handle(ctx);
    unsigned version = 0;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(vals[0]));
    if (!out || !text || cache->rows < 0 || sqlite3_get_autocommit(db) ||
        sqlite3_txn_state(db, "main") != SQLITE_TXN_READ ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK ||
        !counts_hold(db, *cache, version)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const auto phrases = quoted_phrases(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(vals[0]))));
    if (!phrases || phrases->empty()) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    std::vector<std::int64_t> hits;
    for (const auto& p : *phrases) {
        const auto it = cache->hits.find(p);
        if (it == cache->hits.end()) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        hits.push_back(it->second);
    }
    out->rows = cache->rows;
    out->hits = std::move(hits);
    sqlite3_result_int(ctx, 1);
}

constexpr const char* kCacheOutType = "tw_count_cache_out";

// Hands the connection's counts to the caller, through the pointer bound
// as the argument.
void count_cache(sqlite3_context* ctx, int nval, sqlite3_value** vals) {
    auto* out = nval > 0 ? static_cast<PhraseCountCache**>(sqlite3_value_pointer(vals[0], kCacheOutType)) : nullptr;
    if (out) *out = static_cast<PhraseCountCache*>(sqlite3_user_data(ctx));
    sqlite3_result_int(ctx, out ? 1 : 0);
}

// The function belongs to the connection; a scalar marker registered with
// it tells whether this connection has it already.
Result<void> ensure_function(db::Connection& c) {
    if (c.cached("SELECT tw_best_rows_ready()")) return {};
    sqlite3* db = c.raw();
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
        return fail(std::string("full-text interface unavailable: ") + sqlite3_errmsg(db));
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (!api || api->iVersion < 2) return fail("full-text interface unavailable");
    auto cache = std::make_unique<PhraseCountCache>();
    PhraseCountCache* counts = cache.get();
    // The engine owns the counts from here on, and frees them with the
    // connection (or at once, should the registration fail).
    if (api->xCreateFunction(api, "tw_best_rows", cache.release(), keep_best, free_cache) != SQLITE_OK)
        return fail("cannot register the full-text ranking function");
    if (sqlite3_create_function_v2(db, "tw_kept_counts", 2, SQLITE_UTF8, counts, kept_counts, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        return fail(std::string("cannot register the kept counts: ") + sqlite3_errmsg(db));
    if (sqlite3_create_function_v2(db, "tw_count_cache", 1, SQLITE_UTF8, counts, count_cache, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        return fail(std::string("cannot register the kept counts: ") + sqlite3_errmsg(db));
    if (sqlite3_create_function_v2(db, "tw_best_rows_ready", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   ready_marker, nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(std::string("cannot register the full-text marker: ") + sqlite3_errmsg(db));
    return {};
}

// The phrases of a match made of double-quoted phrases, parentheses and
// the operators AND, OR and NOT, in order; nothing for any other match.
std::optional<std::vector<std::string>> quoted_phrases(std::string_view m) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < m.size()) {
        const char ch = m[i];
        if (ch == ' ' || ch == '(' || ch == ')') {
            ++i;
            continue;
        }
        if (ch == '"') {
            std::string phrase;
            bool closed = false;
            for (++i; i < m.size(); ++i) {
                if (m[i] != '"') {
                    phrase += m[i];
                } else if (i + 1 < m.size() && m[i + 1] == '"') {
                    phrase += '"';
                    ++i;
                } else {
                    closed = true;
                    ++i;
                    break;
                }
            }
            if (!closed) return std::nullopt;
            out.push_back(std::move(phrase));
            continue;
        }
        bool op = false;
        for (std::string_view word : {"AND", "OR", "NOT"}) {
            const std::size_t end = i + word.size();
            if (m.substr(i, word.size()) == word && (end == m.size() || m[end] == ' ' || m[end] == '(')) {
                i = end;
                op = true;
                break;
            }
        }
        if (!op) return std::nullopt;
    }
    return out;
}

// The counts kept with this connection.
Result<PhraseCountCache*> count_cache_of(db::Connection& c) {
    TW_TRY(ensure_function(c));
    PhraseCountCache* cache = nullptr;
    auto st = TW_TRY(c.cached("SELECT tw_count_cache(?1)"));
    if (sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&cache), kCacheOutType, nullptr) != SQLITE_OK)
        return fail("cannot hand over the kept counts");
    TW_TRY(st.step());
    TW_TRY(st.reset());
    if (!cache) return fail("the kept counts are not available");
    return cache;
}

State state_for(db::Connection& c, std::string_view match_text) {
    State s;
    s.db = c.raw();
    s.phrases = quoted_phrases(match_text);
    return s;
}

}  // namespace engine

Result<std::optional<PhraseCounts>> phrase_counts(db::Connection& c, std::string_view match_text) {
    using namespace engine;
    TW_TRY(ensure_function(c));
    PhraseCounts out;
    {
        auto st = TW_TRY(c.cached("SELECT tw_kept_counts(?1, ?2)"));
        TW_TRY(st.bind(1, match_text));
        if (sqlite3_bind_pointer(st.raw(), 2, &out, kCountsType, nullptr) != SQLITE_OK)
            return fail("cannot hand the counts their place");
        if (TW_TRY(st.step()) && TW_TRY(st.int64(0)) == 1) {
            if (std::all_of(out.hits.begin(), out.hits.end(), [](std::int64_t h) { return h == 0; }))
                return std::optional<PhraseCounts>();
            return std::optional(std::move(out));
        }
    }
    State s = state_for(c, match_text);
    s.counts_only = true;
    auto st = TW_TRY(c.cached("SELECT tw_best_rows(snapshots_fts, ?2) FROM snapshots_fts WHERE snapshots_fts MATCH ?1 "
                              "LIMIT 1"));
    TW_TRY(st.bind(1, match_text));
    if (sqlite3_bind_pointer(st.raw(), 2, &s, kStateType, nullptr) != SQLITE_OK)
        return fail("cannot hand the ranking its state");
    if (!TW_TRY(st.step()) || !s.ready) return std::optional<PhraseCounts>();
    out.rows = s.rows;
    out.hits.assign(s.hits.begin(), s.hits.end());
    return std::optional(std::move(out));
}

}  // namespace tarnwick::search
