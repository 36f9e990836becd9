#include "daemon/search/wiki_space.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstring>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_list.h"

#include "base/log.h"
#include "base/unicode.h"
#include "daemon/db/pool.h"

namespace tarnwick::wiki_space {

namespace {

const log::Logger& logger() {
    static const auto l = log::get("tarnwick_d::search::wiki_space");
    return l;
}

constexpr std::size_t kDims = search::vector::kDimensions;
constexpr float kMinSimilarity = 0.38f;

std::string to_blob(const std::vector<float>& v) {
    std::string out;
    out.reserve(v.size() * 4);
    for (float f : v) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

std::vector<float> from_blob(const std::vector<unsigned char>& b) {
    std::vector<float> out(b.size() / 4);
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(b[4 * k + i]) << (8 * i);
        std::memcpy(&out[k], &bits, 4);
    }
    return out;
}

float dot_common(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t m = std::min(a.size(), b.size());
    float s = 0.0f;
    for (std::size_t d = 0; d < m; ++d) s += a[d] * b[d];
    return s;
}

struct Stored {
    std::vector<float> vec;
    std::int64_t rev = 0;
};

}  // namespace

std::optional<std::vector<float>> embed(const search::vector::VectorIndex& v, std::string_view text) {
    auto e = v.embedder();
    if (!e) return std::nullopt;
    std::string_view t = text::trim_ws(text);
    if (t.empty()) return std::nullopt;
    return e->embed(text::truncate_bytes(t, search::vector::kMaxEmbedBytes));
}

std::string page_text(std::string_view title, std::string_view aliases, std::string_view summary,
                      std::string_view body_head) {
    std::string out(text::trim_ws(title));
    if (auto a = text::trim_ws(aliases); !a.empty()) {
        out += " (";
        out += a;
        out += ")";
    }
    out += ".";
    if (auto s = text::trim_ws(summary); !s.empty()) {
        out += " ";
        out += s;
    }
    if (auto b = text::trim_ws(body_head); !b.empty()) {
        out += " ";
        out += b;
    }
    return out;
}

Result<bool> refresh(WikiSpace& s) {
    if (!s.vectors_.embedder()) return false;
    MutexLock refresh_lock(s.refresh_mu_);
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<std::pair<std::string, std::int64_t>> pages;
    TW_TRY(s.db().read([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare("SELECT slug, updated_at FROM wiki_pages"));
        while (TW_TRY(st.step())) pages.emplace_back(TW_TRY(st.text(0)), TW_TRY(st.int64(1)));
        return {};
    }));
    std::unordered_set<std::string> present;
    for (const auto& [slug, rev] : pages) present.insert(slug);

    std::vector<std::pair<std::string, std::int64_t>> stale;
    {
        MutexLock l(s.entries_mu_);
        for (const auto& [slug, rev] : pages) {
            auto it = s.entries_.find(slug);
            if (it == s.entries_.end() || it->second.source_rev != rev) stale.emplace_back(slug, rev);
        }
    }

    std::size_t pruned = 0;
    std::size_t stored_kept = 0;
    std::vector<std::pair<std::string, Stored>> reuse;
    std::vector<std::pair<std::string, Stored>> fresh;
    if (stale.empty()) {
        MutexLock l(s.entries_mu_);
        pruned = std::erase_if(s.entries_, [&](const auto& e) { return !present.count(e.first); });
        if (pruned == 0) return true;
    } else {
        std::unordered_map<std::string, Stored> stored;
        TW_TRY(s.db().read([&](db::Connection& c) -> Result<void> {
            auto st = TW_TRY(c.prepare("SELECT slug, source_rev, vec FROM wiki_embeddings WHERE model = ?1"));
            TW_TRY(st.bind(1, s.model_tag()));
            while (TW_TRY(st.step())) {
                std::string slug = TW_TRY(st.text(0));
                const std::int64_t rev = TW_TRY(st.int64(1));
                auto blob = TW_TRY(st.blob(2));
                if (blob.size() != kStoredBytes) continue;
                stored[std::move(slug)] = Stored{from_blob(blob), rev};
            }
            return {};
        }));
        stored_kept = stored.size();
        std::unordered_map<std::string, std::int64_t> to_embed;
        for (auto& [slug, rev] : stale) {
            auto it = stored.find(slug);
            if (it != stored.end() && it->second.rev == rev)
                reuse.emplace_back(slug, std::move(it->second));
            else
                to_embed.emplace(slug, rev);
        }
        if (!to_embed.empty()) {
            struct Row {
                std::string slug, title, aliases, summary, head;
            };
            std::vector<Row> rows;
            TW_TRY(s.db().read([&](db::Connection& c) -> Result<void> {
                auto st = TW_TRY(c.prepare("SELECT slug, title, aliases, summary, substr(body, 1, ?1) FROM wiki_pages"));
                TW_TRY(st.bind(1, static_cast<std::int64_t>(kBodyHeadChars)));
                while (TW_TRY(st.step()))
                    rows.push_back(Row{TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2)), TW_TRY(st.text(3)),
                                       TW_TRY(st.text(4))});
                return {};
            }));
            for (const auto& r : rows) {
                auto it = to_embed.find(r.slug);
                if (it == to_embed.end()) continue;
                // No vector: the page stays stale and the next refresh tries again.
                auto v = embed(s.vectors_, page_text(r.title, r.aliases, r.summary, r.head));
                if (v) fresh.emplace_back(r.slug, Stored{std::move(*v), it->second});
            }
        }
    }

    if (pruned > 0 || !fresh.empty() || stored_kept != reuse.size()) {
        TW_TRY(s.db().write([&](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            for (const auto& [slug, st] : fresh) {
                auto up = TW_TRY(c.cached(
                    "INSERT INTO wiki_embeddings(slug, source_rev, model, vec) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(slug) DO UPDATE SET source_rev = excluded.source_rev, model = excluded.model, "
                    "vec = excluded.vec"));
                const std::string blob = to_blob(st.vec);
                TW_TRY(up.bind(1, slug));
                TW_TRY(up.bind(2, st.rev));
                TW_TRY(up.bind(3, s.model_tag()));
                TW_TRY(up.bind_blob(4, blob.data(), blob.size()));
                TW_TRY(up.run());
            }
            auto clean = TW_TRY(c.prepare(
                "DELETE FROM wiki_embeddings WHERE model <> ?1 OR slug NOT IN (SELECT slug FROM wiki_pages)"));
            TW_TRY(clean.bind(1, s.model_tag()));
            TW_TRY(clean.run());
            return with_context(tx.commit(), "committing wiki_embeddings");
        }));
    }

    std::size_t cached = 0;
    {
        MutexLock l(s.entries_mu_);
        pruned += std::erase_if(s.entries_, [&](const auto& e) { return !present.count(e.first); });
        for (auto& [slug, st] : reuse)
            s.entries_[slug] = SpaceEntry{std::make_shared<const std::vector<float>>(std::move(st.vec)), st.rev};
        for (auto& [slug, st] : fresh)
            s.entries_[slug] = SpaceEntry{std::make_shared<const std::vector<float>>(std::move(st.vec)), st.rev};
        cached = s.entries_.size();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    logger().info("wiki semantic space refreshed pages={} cached={} embedded={} pruned={} ms={}", pages.size(), cached,
                  fresh.size(), pruned, ms);
    return true;
}

Result<std::vector<SimEdge>> neighbour_edges(const std::vector<Item>& items) {
    const std::size_t n = items.size();
    if (n < 2) return std::vector<SimEdge>{};
    // The temporary index takes exactly 512 values per row: shorter vectors
    // are padded with zeros (absent components add nothing to a dot product).
    std::vector<std::vector<float>> rows;
    rows.reserve(n);
    for (const auto& it : items) {
        std::vector<float> r(kDims, 0.0f);
        if (it.vec) std::copy_n(it.vec->begin(), std::min(it.vec->size(), kDims), r.begin());
        rows.push_back(std::move(r));
    }
    const std::size_t k = std::min<std::size_t>(n - 1, 6);
    auto found = TW_TRY(search::vector::self_neighbours(rows, kDims, k + 1));
    struct Pair {
        float weight = 0.0f;
        int count = 0;
    };
    std::map<std::pair<std::size_t, std::size_t>, Pair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& [key, distance] : found[i]) {
            if (key == i || key >= n) continue;
            const float sim = 1.0f - distance;
            if (sim < kMinSimilarity) continue;
            auto& p = pairs[{std::min<std::size_t>(i, key), std::max<std::size_t>(i, key)}];
            p.weight = p.count == 0 ? sim : std::max(p.weight, sim);
            ++p.count;
        }
    }
    std::vector<SimEdge> out;
    out.reserve(pairs.size());
    for (const auto& [pq, w] : pairs) {
        const auto na = items[pq.first].node, nb = items[pq.second].node;
        out.push_back(SimEdge{std::min(na, nb), std::max(na, nb), w.weight, w.count >= 2});
    }
    std::sort(out.begin(), out.end(), [](const SimEdge& x, const SimEdge& y) {
        return std::pair(x.a, x.b) < std::pair(y.a, y.b);
    });
    return out;
}

std::vector<std::array<float, 3>> project_3d(const std::vector<Item>& items) {
    const std::size_t n = items.size();
    std::vector<std::array<float, 3>> out(n, {0.0f, 0.0f, 0.0f});
    if (n == 0) return out;
    auto len = [&](std::size_t i) { return items[i].vec ? std::min(items[i].vec->size(), kDims) : 0; };
    std::vector<float> mean(kDims, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < len(i); ++d) mean[d] += (*items[i].vec)[d];
    for (auto& m : mean) m /= static_cast<float>(n);

    const std::size_t stride = std::max<std::size_t>(1, (n + 1199) / 1200);
    std::vector<std::vector<float>> samples;
    for (std::size_t i = 0; i < n; i += stride) {
        std::vector<float> s(kDims, 0.0f);
        for (std::size_t d = 0; d < len(i); ++d) s[d] = (*items[i].vec)[d] - mean[d];
        samples.push_back(std::move(s));
    }

    auto norm = [](const std::vector<float>& v) {
        float s = 0.0f;
        for (float x : v) s += x * x;
        return std::sqrt(s);
    };
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::vector<std::vector<float>> comps;
    std::vector<std::vector<float>> starts(3, std::vector<float>(kDims));
    for (auto& sv : starts)
        for (auto& x : sv) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            x = static_cast<float>(state >> 40) * (1.0f / 16777216.0f) - 0.5f;
        }
    for (int c = 0; c < 3; ++c) {
        std::vector<float> v = starts[c];
        if (float nv = norm(v); nv >= 1e-9f)
            for (auto& x : v) x /= nv;
        for (int iter = 0; iter < 20; ++iter) {
            std::vector<float> u(kDims, 0.0f);
            for (const auto& s : samples) {
                float p = 0.0f;
                for (std::size_t d = 0; d < kDims; ++d) p += s[d] * v[d];
                for (std::size_t d = 0; d < kDims; ++d) u[d] += p * s[d];
            }
            for (const auto& w : comps) {
                float uw = 0.0f;
                for (std::size_t d = 0; d < kDims; ++d) uw += u[d] * w[d];
                for (std::size_t d = 0; d < kDims; ++d) u[d] -= uw * w[d];
            }
            const float nu = norm(u);
            if (nu < 1e-9f) break;
            for (std::size_t d = 0; d < kDims; ++d) v[d] = u[d] / nu;
        }
        comps.push_back(std::move(v));
    }
    std::vector<std::array<float, 3>> proj(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            float p = 0.0f;
            for (std::size_t d = 0; d < len(i); ++d) p += ((*items[i].vec)[d] - mean[d]) * comps[c][d];
            proj[i][c] = p;
        }
    for (int c = 0; c < 3; ++c) {
        float sq = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sq += proj[i][c] * proj[i][c];
        const float rms = std::sqrt(sq / static_cast<float>(n));
        const float scale = std::max(rms, 1e-6f) * 2.5f;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = proj[i][c] / scale;
            out[i][c] = std::isnan(x) ? x : std::clamp(x, -1.0f, 1.0f);
        }
    }
    return out;
}

Result<WikiLayout> layout(WikiSpace& s, std::uint64_t limit) {
    WikiLayout out;
    std::vector<std::vector<std::string>> links;
    const auto lim = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
    TW_TRY(s.db().read([&](db::Connection& c) -> Result<void> {
        auto st = TW_TRY(c.prepare(
            "SELECT slug, page_type, title, summary, links, mention_count, first_seen, last_seen FROM wiki_pages "
            "ORDER BY mention_count DESC, last_seen DESC LIMIT ?1"));
        TW_TRY(st.bind(1, lim));
        while (TW_TRY(st.step())) {
            LayoutNode n;
            n.slug = TW_TRY(st.text(0));
            n.page_type = TW_TRY(st.text(1));
            n.title = TW_TRY(st.text(2));
            n.summary = TW_TRY(st.text(3));
            links.push_back(json_text_list(TW_TRY(st.text(4))));
            n.mention_count = TW_TRY(st.int64(5));
            n.first_seen = TW_TRY(st.int64(6));
            n.last_seen = TW_TRY(st.int64(7));
            out.nodes.push_back(std::move(n));
        }
        return {};
    }));

    std::unordered_set<std::string> listed;
    for (const auto& n : out.nodes) listed.insert(n.slug);
    std::map<std::pair<std::string, std::string>, bool> pairs;
    for (std::size_t i = 0; i < out.nodes.size(); ++i) {
        const std::string& from = out.nodes[i].slug;
        for (const auto& to : links[i]) {
            if (to == from || !listed.count(to)) continue;
            auto key = from < to ? std::pair(from, to) : std::pair(to, from);
            auto [it, inserted] = pairs.try_emplace(std::move(key), false);
            if (!inserted) it->second = true;
        }
    }
    for (auto& [key, mutual] : pairs) out.links.push_back(LinkEdge{key.first, key.second, mutual});

    auto ready = refresh(s);
    if (!ready) {
        logger().warn("wiki semantic space refresh failed: {}", ready.error().to_string());
        out.ready = false;
    } else {
        out.ready = *ready;
    }
    if (!out.ready) out.off_reason = s.vectors().embedder_failure();
    std::vector<Item> items;
    if (out.ready) {
        s.with_entries([&](const auto& entries) {
            for (std::size_t i = 0; i < out.nodes.size(); ++i)
                if (auto it = entries.find(out.nodes[i].slug); it != entries.end())
                    items.push_back(Item{static_cast<std::uint32_t>(i), it->second.vec});
        });
    }
    out.embedded = items.size();
    if (items.size() >= 3) {
        using clock = std::chrono::steady_clock;
        const auto t0 = clock::now();
        auto edges = neighbour_edges(items);
        const auto knn_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
        if (!edges)
            logger().warn("wiki semantic kNN failed: {}", edges.error().to_string());
        else
            out.sim_edges = std::move(*edges);
        const auto t1 = clock::now();
        auto pos = project_3d(items);
        const auto pca_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t1).count();
        for (std::size_t k = 0; k < items.size(); ++k) out.nodes[items[k].node].pos = pos[k];
        logger().debug("wiki semantic layout nodes={} embedded={} edges={} knn_ms={} pca_ms={}", out.nodes.size(),
                       out.embedded, out.sim_edges.size(), knn_ms, pca_ms);
    }
    return out;
}

Result<SemanticHits> query(WikiSpace& s, std::string_view text) {
    SemanticHits out;
    if (!TW_TRY(refresh(s))) return out;
    auto q = embed(s.vectors(), text);
    if (!q) return out;
    s.with_entries([&](const auto& entries) {
        out.hits.reserve(entries.size());
        for (const auto& [slug, e] : entries) out.hits.emplace_back(slug, dot_common(*q, *e.vec));
    });
    std::stable_sort(out.hits.begin(), out.hits.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
    out.ready = true;
    return out;
}

Result<Related> related(WikiSpace& s, std::string_view slug) {
    Related out;
    if (!TW_TRY(refresh(s))) return out;
    std::vector<std::pair<std::string, float>> scored;
    bool found = false;
    s.with_entries([&](const auto& entries) {
        auto self = entries.find(std::string(slug));
        if (self == entries.end()) return;
        found = true;
        const auto& v = *self->second.vec;
        for (const auto& [other, e] : entries) {
            if (other == self->first || e.vec->size() != v.size()) continue;
            const float sim = dot_common(v, *e.vec);
            if (sim >= kMinSimilarity) scored.emplace_back(other, sim);
        }
    });
    if (!found) return out;
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    if (scored.size() > 12) scored.resize(12);
    for (auto& [other, sim] : scored) out.slugs.push_back(std::move(other));
    out.ready = true;
    return out;
}

}  // namespace tarnwick::wiki_space
