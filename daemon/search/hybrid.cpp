#include "daemon/search/hybrid.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/thread_name.h"
#include "base/unicode.h"
#include "daemon/db/pool.h"
#include "daemon/search/lexical.h"
#include "daemon/search/pagerank.h"

#include <date/tz.h>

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

namespace {

// Local midnight of "%Y-%m-%d" plus `hour`; none when the text is no date or
// that local time does not exist.
std::optional<std::int64_t> local_start(std::string_view date_text, int hour) {
    if (date_text.size() != 10 || date_text[4] != '-' || date_text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::size_t from[3] = {0, 5, 8}, len[3] = {4, 2, 2};
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = from[k]; i < from[k] + len[k]; ++i) {
            if (date_text[i] < '0' || date_text[i] > '9') return std::nullopt;
            parts[k] = parts[k] * 10 + (date_text[i] - '0');
        }
    const date::year_month_day ymd{date::year{parts[0]}, date::month{static_cast<unsigned>(parts[1])},
                                   date::day{static_cast<unsigned>(parts[2])}};
    if (!ymd.ok()) return std::nullopt;
    try {
        const auto local = date::local_days{ymd} + std::chrono::hours(hour);
        const auto sys = date::current_zone()->to_sys(local, date::choose::earliest);
        return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

SearchHit chronicle_hit(const std::string& key, const chronicle::ChronicleEntry& e) {
    SearchHit h;
    const std::string level = chronicle::level_name(e.level);
    h.snapshot_id = key;
    h.app = "chronicle";
    h.domain = "chronicle";
    h.window_title = level + " summary \u00b7 " + e.period_key;
    h.text = cut_text(e.summary_text, 400);
    std::optional<std::int64_t> start;
    const std::string_view pk = e.period_key;
    if (e.level == chronicle::ChronicleLevel::day) {
        start = local_start(pk, 0);
    } else if (e.level == chronicle::ChronicleLevel::hour && pk.size() > 11 && pk.size() <= 13 && pk[10] == 'T') {
        int hour = 0;
        bool ok = true;
        for (char ch : pk.substr(11)) {
            if (ch < '0' || ch > '9') ok = false;
            else hour = hour * 10 + (ch - '0');
        }
        if (ok && hour <= 23) start = local_start(pk.substr(0, 10), hour);
    }
    h.captured_at = start.value_or(e.generated_at);
    return h;
}

std::vector<SearchHit> build_hits(const std::vector<std::pair<std::string, float>>& fused,
                                  const GatheredSources& g, const std::map<std::string, db::Snapshot>& loaded,
                                  std::int64_t now, std::size_t limit, ResultRegistry* registry,
                                  const ChronicleEntries* chronicles) {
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
        } else if (chronicles && chronicles->count(key)) {
            from_row = false;
            h = chronicle_hit(key, chronicles->at(key));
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

GatheredSources gathered_lists(LexicalSources lex, std::vector<std::pair<std::string, float>> near) {
    GatheredSources g;
    std::vector<std::string> bm25_keys, vector_keys, conversation_keys, fact_keys;
    for (auto& h : lex.bm25) {
        bm25_keys.push_back(h.snapshot_id);
        g.snapshot_hits[h.snapshot_id] = std::move(h);
    }
    for (auto& h : lex.conversations) {
        conversation_keys.push_back(h.snapshot_id);
        g.conversation_hits[h.snapshot_id] = std::move(h);
    }
    for (auto& f : lex.chat_facts) {
        fact_keys.push_back(f.snapshot_id);
        g.chat_facts[f.snapshot_id] = {std::move(f.fact), f.importance};
    }
    for (auto& [k, d] : near) vector_keys.push_back(std::move(k));
    g.lists.emplace_back("bm25", std::move(bm25_keys));
    g.lists.emplace_back("or_bm25", std::move(lex.or_bm25));
    g.lists.emplace_back("index", std::move(lex.index));
    g.lists.emplace_back("vector", std::move(vector_keys));
    g.lists.emplace_back("wiki", std::move(lex.wiki));
    g.lists.emplace_back("chronicle", std::move(lex.chronicle));
    g.lists.emplace_back("ppr", std::move(lex.ppr));
    g.lists.emplace_back("conversations", std::move(conversation_keys));
    g.lists.emplace_back("chat_facts", std::move(fact_keys));
    return g;
}

Result<GatheredSources> gather_sources(db::Db& db, const search::vector::VectorIndex& v, PprGraphCache& ppr,
                                       std::string_view query, std::size_t limit, const SearchBounds& bounds) {
    GatheredSources g;
    if (limit == 0 || text::trim_ws(query).empty()) return g;
    const std::string match = fts_match_text(query);
    if (match.empty()) return g;
    const std::size_t fetch = fetch_size(limit);
    // The vector leg runs beside the full-text leg; both finish before fusing.
    // Without an embedder it finds nothing, and no thread is started for it.
    using Near = Result<std::vector<std::pair<std::string, float>>>;
    const bool vectors_on = v.embedder() != nullptr;
    auto vector_leg = [&]() -> Near {
        if (!vectors_on) return std::vector<std::pair<std::string, float>>{};
        return search::vector::search(v, query, fetch);
    };
    std::future<Near> beside;
    if (vectors_on) {
        try {
            beside = std::async(std::launch::async, [&vector_leg] {
                name_this_thread("search-vector");
                return vector_leg();
            });
        } catch (const std::system_error&) {
            // No thread to spare: the legs run one after the other.
        }
    }
    auto lexical = gather_lexical_sources(db, ppr, match, query, fetch, bounds);
    auto vectors = beside.valid() ? beside.get() : vector_leg();
    if (!lexical) return std::unexpected(std::move(lexical.error()));
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    return gathered_lists(std::move(*lexical), std::move(*vectors));
}

Result<std::vector<SearchHit>> deep_search(db::Db& db, const search::vector::VectorIndex& v, PprGraphCache& ppr,
                                           std::string_view query, std::size_t limit, std::int64_t now,
                                           const SearchBounds& bounds) {
    auto g = TW_TRY(gather_sources(db, v, ppr, query, limit, bounds));
    if (limit == 0 || g.lists.empty()) return std::vector<SearchHit>{};
    const std::size_t keep = limit > std::numeric_limits<std::size_t>::max() / 2 ? limit : 2 * limit;
    auto fused = rrf_fuse(g.lists, keep);
    std::vector<std::string> to_load, chronicle_keys;
    for (const auto& [key, s] : fused) {
        if (key.starts_with("chronicle:")) {
            if (key.size() > 10) chronicle_keys.push_back(key);
        } else if (!g.snapshot_hits.count(key) && !g.conversation_hits.count(key)) {
            to_load.push_back(key);
        }
    }
    std::map<std::string, db::Snapshot> loaded;
    ChronicleEntries chronicles;
    if (!to_load.empty() || !chronicle_keys.empty()) {
        // One job, one connection: the snapshots, then each chronicle key
        // ("chronicle:<level>:<period>"); keys that do not resolve are left out.
        TW_TRY(db.read([&](db::Connection& c) -> Result<void> {
            if (!to_load.empty())
                for (auto& s : TW_TRY(db::load_snapshots_by_ids(c, to_load))) loaded.emplace(s.snapshot_id, std::move(s));
            for (const auto& key : chronicle_keys) {
                const std::string_view rest = std::string_view(key).substr(10);
                const std::size_t colon = rest.find(':');
                if (colon == std::string_view::npos) continue;
                auto level = chronicle::period_level_from_name(rest.substr(0, colon));
                if (!level) continue;
                auto e = TW_TRY(chronicle::get_chronicle_entry(c, *level, rest.substr(colon + 1)));
                if (e) chronicles.emplace(key, std::move(*e));
            }
            return {};
        }));
    }
    auto hits = build_hits(fused, g, loaded, now, limit, nullptr, &chronicles);
    // Only the hits shown get their excerpt, from the words the full-text
    // leg matched; without marks no hit carries a marked one.
    const auto terms = fts_phrases(fts_match_text(query));
    for (auto& h : hits) {
        make_excerpt(h, terms, bounds.marks);
        if (!bounds.marks) h.marked.clear();
    }
    return hits;
}

Result<std::vector<SearchHit>> deep_search(db::Db& db, const search::vector::VectorIndex& v, std::string_view query,
                                           std::size_t limit, std::int64_t now, const SearchBounds& bounds) {
    PprGraphCache ppr;
    return deep_search(db, v, ppr, query, limit, now, bounds);
}

}  // namespace tarnwick::search
