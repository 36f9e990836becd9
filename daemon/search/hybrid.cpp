#include "daemon/search/hybrid.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/base/unicode.h"
#include "daemon/db/pool.h"

namespace tarnwick::search {

std::size_t fetch_size(std::size_t limit) {
    const std::size_t doubled =
        limit > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * limit;
    return std::max<std::size_t>(20, doubled);
}

std::vector<std::pair<std::string, float>> rrf_fuse(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& lists, std::size_t keep) {
    std::unordered_map<std::string, float> score;
    for (const auto& [name, keys] : lists)
        for (std::size_t r = 0; r < keys.size(); ++r)
            score[keys[r]] += 1.0f / (static_cast<float>(r) + 60.0f);
    std::vector<std::pair<std::string, float>> out(score.begin(), score.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    if (out.size() > keep) out.resize(keep);
    return out;
}

namespace {

std::string cut_text(std::string_view t, std::size_t max) {
    if (t.size() <= max) return std::string(t);
    return std::string(text::truncate_bytes(t, max)) + "\u2026";
}

}  // namespace

std::vector<SearchHit> build_hits(const std::vector<std::pair<std::string, float>>& fused,
                                  const GatheredSources& g, const std::map<std::string, db::Snapshot>& loaded,
                                  std::int64_t now, std::size_t limit, ResultRegistry* registry) {
    std::set<std::string> fact_keys;
    for (const auto& [name, keys] : g.lists)
        if (name == "chat_facts") fact_keys.insert(keys.begin(), keys.end());
    std::vector<SearchHit> hits;
    for (const auto& [key, fscore] : fused) {
        SearchHit h;
        bool from_row = true;
        if (auto it = g.snapshot_hits.find(key); it != g.snapshot_hits.end()) {
            h = it->second;
        } else if (auto c = g.conversation_hits.find(key); c != g.conversation_hits.end()) {
            h = c->second;
        } else if (auto s = loaded.find(key); s != loaded.end()) {
            from_row = false;
            const db::Snapshot& sn = s->second;
            h.snapshot_id = sn.snapshot_id;
            h.app = sn.app;
            h.window_title = sn.window_title;
            h.url = sn.url;
            h.domain = sn.domain;
            h.captured_at = sn.captured_at;
            h.focused_name = sn.focused_name;
            h.focused_role = sn.focused_role;
            h.focused_path = sn.focused_path;
            h.text = cut_text(sn.body ? *sn.body : sn.content, 240);
        } else {
            continue;
        }
        std::optional<double> importance;
        if (fact_keys.count(key)) {
            if (auto f = g.chat_facts.find(key); f != g.chat_facts.end()) {
                importance = f->second.second;
                if (!from_row) h.text = f->second.first;
            }
        }
        if (registry) (*registry)[h.snapshot_id] = {importance, h.captured_at};
        // Saturating: a capture time far in the past cannot overflow the age.
        std::int64_t age = 0;
        if (now > h.captured_at && __builtin_sub_overflow(now, h.captured_at, &age))
            age = std::numeric_limits<std::int64_t>::max();
        const double recency = std::exp(-static_cast<double>(age) / 86400.0 / 7.0);
        const double salience = importance ? std::clamp(*importance, 0.0, 10.0) : 0.0;
        const float total = fscore + 0.005f * static_cast<float>(recency) + 0.005f * static_cast<float>(salience) / 10.0f;
        h.score = static_cast<double>(total);
        hits.push_back(std::move(h));
    }
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

Result<GatheredSources> gather_sources(db::Db& db, const vector::VectorIndex& v, std::string_view query,
                                       std::size_t limit) {
    GatheredSources g;
    if (limit == 0 || text::trim_ws(query).empty()) return g;
    const std::string match = fts_match_text(query);
    if (match.empty()) return g;
    const std::size_t fetch = fetch_size(limit);
    const auto sql_limit = static_cast<std::int64_t>(std::min<std::size_t>(fetch, std::numeric_limits<std::int64_t>::max()));
    // The vector leg runs beside the full-text leg; both finish before fusing.
    auto vector_leg = [&] { return vector::search(v, query, fetch); };
    std::future<Result<std::vector<std::pair<std::string, float>>>> beside;
    try {
        beside = std::async(std::launch::async, vector_leg);
    } catch (const std::system_error&) {
        // No thread to spare: the legs run one after the other.
    }
    auto lexical = db.read([&](db::Connection& c) { return bm25::search(c, match, sql_limit); });
    auto vectors = beside.valid() ? beside.get() : vector_leg();
    if (!lexical) return std::unexpected(std::move(lexical.error()));
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    auto& rows = *lexical;
    auto& near = *vectors;
    std::vector<std::string> bm25_keys, vector_keys;
    for (auto& h : rows) {
        bm25_keys.push_back(h.snapshot_id);
        g.snapshot_hits[h.snapshot_id] = std::move(h);
    }
    for (auto& [k, d] : near) vector_keys.push_back(std::move(k));
    g.lists.emplace_back("bm25", std::move(bm25_keys));
    g.lists.emplace_back("vector", std::move(vector_keys));
    return g;
}

Result<std::vector<SearchHit>> deep_search(db::Db& db, const vector::VectorIndex& v, std::string_view query,
                                           std::size_t limit, std::int64_t now) {
    auto g = TW_TRY(gather_sources(db, v, query, limit));
    if (limit == 0 || g.lists.empty()) return std::vector<SearchHit>{};
    const std::size_t keep = limit > std::numeric_limits<std::size_t>::max() / 2 ? limit : 2 * limit;
    auto fused = rrf_fuse(g.lists, keep);
    std::vector<std::string> to_load;
    for (const auto& [key, s] : fused)
        if (!g.snapshot_hits.count(key) && !g.conversation_hits.count(key) && !key.starts_with("chronicle:"))
            to_load.push_back(key);
    std::map<std::string, db::Snapshot> loaded;
    if (!to_load.empty()) {
        auto snaps = TW_TRY(db.read([&](db::Connection& c) { return db::load_snapshots_by_ids(c, to_load); }));
        for (auto& s : snaps) loaded.emplace(s.snapshot_id, std::move(s));
    }
    return build_hits(fused, g, loaded, now, limit);
}

}  // namespace tarnwick::search
