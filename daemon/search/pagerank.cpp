#include "daemon/search/pagerank.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_list.h"

namespace tarnwick::search {

namespace {

constexpr auto kCacheFor = std::chrono::seconds(600);
constexpr float kDamping = 0.85f;
constexpr int kPasses = 15;

}  // namespace

std::uint32_t WikiGraph::intern(std::string_view key) {
    std::string k(key);
    if (auto it = index.find(k); it != index.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(k);
    adjacency.emplace_back();
    index.emplace(std::move(k), id);
    return id;
}

void WikiGraph::add_edge(std::uint32_t u, std::uint32_t v) {
    if (u == v) return;
    adjacency[u].push_back(v);
    adjacency[v].push_back(u);
}

Result<WikiGraph> WikiGraph::build(db::Connection& c) {
    WikiGraph g;
    auto st = TW_TRY(c.prepare("SELECT slug, links, snapshot_ids FROM wiki_pages"));
    while (TW_TRY(st.step())) {
        const std::string slug = TW_TRY(st.text(0));
        const std::string links = TW_TRY(st.text(1));
        const std::string snaps = TW_TRY(st.text(2));
        const std::uint32_t u = g.intern("page:" + slug);
        for (const auto& l : json_text_list(links)) g.add_edge(u, g.intern("page:" + l));
        for (const auto& s : json_text_list(snaps)) g.add_edge(u, g.intern(s));
    }
    return g;
}

std::vector<float> pagerank_scores(const WikiGraph& g, const std::vector<PprSeed>& seeds) {
    const std::size_t n = g.nodes.size();
    if (n == 0) return {};
    std::vector<float> p(n, 0.0f);
    float total = 0.0f;
    for (const auto& s : seeds) {
        auto it = g.index.find("page:" + s.slug);
        if (it == g.index.end()) continue;
        const float w = std::max(s.weight, 0.0f);
        p[it->second] += w;
        total += w;
    }
    if (!(total > 0.0f)) return {};
    for (auto& x : p) x /= total;
    const float teleport = 1.0f - kDamping;
    std::vector<float> r = p, next(n);
    for (int pass = 0; pass < kPasses; ++pass) {
        std::fill(next.begin(), next.end(), 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& nb = g.adjacency[i];
            if (nb.empty() || r[i] == 0.0f) continue;
            const float share = kDamping * r[i] / static_cast<float>(nb.size());
            for (auto j : nb) next[j] += share;
        }
        for (std::size_t i = 0; i < n; ++i) next[i] = next[i] + teleport * p[i];
        std::swap(r, next);
    }
    return r;
}

std::vector<std::string> personalized_pagerank(const WikiGraph& g, const std::vector<PprSeed>& seeds,
                                               std::size_t limit) {
    if (limit == 0 || g.nodes.empty()) return {};
    const auto r = pagerank_scores(g, seeds);
    if (r.empty()) return {};
    const std::size_t n = g.nodes.size();
    std::vector<std::pair<std::uint32_t, float>> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (r[i] > 0.0f && !g.nodes[i].starts_with("page:")) kept.emplace_back(static_cast<std::uint32_t>(i), r[i]);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (kept.size() > limit) kept.resize(limit);
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& [id, score] : kept) out.push_back(g.nodes[id]);
    return out;
}

PprGraphCache::PprGraphCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

Result<std::shared_ptr<const WikiGraph>> PprGraphCache::get_or_build(db::Connection& c) {
    const Clock& clock = clock_ ? *clock_ : system_clock();
    {
        MutexLock lk(mu_);
        if (graph_ && built_at_) {
            const auto now = clock.steady();
            // A clock reading before the build time cannot say how old the
            // graph is; keep it.
            if (now < *built_at_ || now - *built_at_ < kCacheFor) return graph_;
        }
    }
    auto built = TW_TRY(WikiGraph::build(c));
    auto shared = std::make_shared<const WikiGraph>(std::move(built));
    MutexLock lk(mu_);
    built_at_ = clock.steady();
    graph_ = shared;
    return shared;
}

}  // namespace tarnwick::search
