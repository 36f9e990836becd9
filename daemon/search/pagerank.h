// The wiki link graph: wiki pages joined to the pages they link and to the
// snapshots they cite, cached between searches, and a personalised PageRank
// walk from seed pages that ranks the snapshots near them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "daemon/db/sqlite.h"
#include "daemon/search/wiki_names.h"

namespace tarnwick::search {

// Immutable once built. Node ids are positions in `nodes`, given in order of
// first appearance. Edges are undirected and stored on both ends; parallel
// edges are kept, each counting on its own.
struct WikiGraph {
    std::vector<std::string> nodes;
    std::vector<std::vector<std::uint32_t>> adjacency;
    std::unordered_map<std::string, std::uint32_t> index;

    std::uint32_t intern(std::string_view key);
    void add_edge(std::uint32_t u, std::uint32_t v);

    // Pages are "page:<slug>", snapshots their bare id. Reads every row of
    // wiki_pages; a row that cannot be read fails the whole build.
    static Result<WikiGraph> build(db::Connection& c);
};

struct PprSeed {
    std::string slug;
    float weight = 0.0f;
};

// The walk's final score of every node, by node id (empty when no seed is
// in the graph or the seed weights add up to nothing).
std::vector<float> pagerank_scores(const WikiGraph& g, const std::vector<PprSeed>& seeds);

// The snapshot keys best reached from the seed pages, best first, at most
// `limit`. Fifteen passes of a walk that returns to the seeds with
// probability 0.15, in single precision. Page nodes are never returned.
std::vector<std::string> personalized_pagerank(const WikiGraph& g, const std::vector<PprSeed>& seeds,
                                               std::size_t limit);

// The graph kept between searches for ten minutes. The lock is held only to
// look at or replace the cached graph, never while building one.
class PprGraphCache {
public:
    explicit PprGraphCache(std::shared_ptr<const Clock> clock = nullptr);

    // The cached graph when fresh; otherwise builds one on `c`, caches it and
    // returns it. A failed build leaves the cache as it was.
    Result<std::shared_ptr<const WikiGraph>> get_or_build(db::Connection& c);

    // The wiki's page names, kept beside the graph for the searches; always
    // as current as the wiki itself.
    WikiNameTable& names() { return names_; }

private:
    WikiNameTable names_;
    std::shared_ptr<const Clock> clock_;
    Mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> built_at_ GUARDED_BY(mu_);
    std::shared_ptr<const WikiGraph> graph_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::search
