// Hybrid search: ranked key lists from several sources merged by
// reciprocal rank fusion, the winners loaded from the store, and a final
// score that adds a small recency and salience bonus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/chronicle_entry.h"
#include "daemon/db/snapshot.h"
#include "daemon/search/hit.h"
#include "daemon/search/lexical.h"
#include "daemon/search/vector.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::search {

class PprGraphCache;

struct GatheredSources {
    // (source name, ranked keys); a key may appear in several lists.
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::map<std::string, SearchHit> snapshot_hits;
    std::map<std::string, SearchHit> conversation_hits;
    // key -> (fact, importance)
    std::map<std::string, std::pair<std::string, std::optional<double>>> chat_facts;
};

// Per-source fetch size: twice the limit, at least 20, saturating.
std::size_t fetch_size(std::size_t limit);

// Reciprocal rank fusion: each position r of each list adds 1 / (r + 60),
// in single precision. Best first, ties by key bytes; at most `keep`.
std::vector<std::pair<std::string, float>> rrf_fuse(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& lists, std::size_t keep);

// What a search found about each result, for callers that weigh results
// afterwards: result id -> (fact importance, capture time).
using ResultRegistry = std::map<std::string, std::pair<std::optional<double>, std::int64_t>>;

// Loaded chronicle entries by their whole search key.
using ChronicleEntries = std::map<std::string, chronicle::ChronicleEntry>;

// Turns fused entries into hits (full-text rows first, then loaded
// snapshots, then loaded chronicle entries; unknown keys are skipped), scores them with fused score +
// 0.005 x recency + 0.005 x salience / 10, and keeps the best `limit`.
// With a registry, every resolved result is recorded in it (a later entry
// for the same id replaces the earlier one).
std::vector<SearchHit> build_hits(const std::vector<std::pair<std::string, float>>& fused,
                                  const GatheredSources& g, const std::map<std::string, db::Snapshot>& loaded,
                                  std::int64_t now, std::size_t limit, ResultRegistry* registry = nullptr,
                                  const ChronicleEntries* chronicles = nullptr);

// A chronicle entry as a hit under its key: the start of an hour or day
// period in local time (the earlier instant when ambiguous), otherwise the
// time the entry was written.
SearchHit chronicle_hit(const std::string& key, const chronicle::ChronicleEntry& e);

// The ranked lists of the lexical sources and the vector source (key and
// distance, nearest first), in the order the fusion adds them up, with the
// hits and facts the lists point to.
GatheredSources gathered_lists(LexicalSources lex, std::vector<std::pair<std::string, float>> near);

// Gathers the nine sources for a query: the eight database sources on one
// connection beside the vector source. Blank queries and a zero limit give
// no lists.
// `bounds` limits the full-text ranking (see `SearchBounds`).
Result<GatheredSources> gather_sources(db::Db& db, const search::vector::VectorIndex& v, PprGraphCache& ppr,
                                       std::string_view query, std::size_t limit, const SearchBounds& bounds = {});

// The whole search: gather, fuse, load the winners, build and score hits.
Result<std::vector<SearchHit>> deep_search(db::Db& db, const search::vector::VectorIndex& v, PprGraphCache& ppr,
                                           std::string_view query, std::size_t limit, std::int64_t now,
                                           const SearchBounds& bounds = {});
// For callers without the search handle: the wiki link graph is built for
// this one search.
Result<std::vector<SearchHit>> deep_search(db::Db& db, const search::vector::VectorIndex& v, std::string_view query,
                                           std::size_t limit, std::int64_t now, const SearchBounds& bounds = {});

}  // namespace tarnwick::search
