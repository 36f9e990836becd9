// The wiki source of the search when the wiki's full-text search finds
// nothing (most queries): the page whose title or alias the query names as a
// whole word. Timed on a wiki of generated pages (1,000 to 10,000: titles of
// one to three words, aliases, a summary and a body of prose), for queries
// that name no page and queries that name one: by reading every page, and
// from the table of names kept between searches; next to the whole set of
// database sources of a search on the same store.
//
// Run by hand: build/bench/wiki_name_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "daemon/db/db.h"
#include "daemon/db/pool.h"
#include "daemon/search/hit.h"
#include "daemon/search/lexical.h"
#include "daemon/search/pagerank.h"
#include "daemon/search/wiki_names.h"
#include "testing/corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

struct Wiki {
    fs::path dir;
    std::shared_ptr<db::Db> db;
    std::vector<std::string> titles;
    ~Wiki() {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string capitalized(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    return w;
}

std::unique_ptr<Wiki> make_wiki(std::size_t pages) {
    auto w = std::make_unique<Wiki>();
    w->dir = fs::temp_directory_path() / ("tarnwick-wiki-name-bench-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(pages));
    fs::remove_all(w->dir);
    auto opened = db::open_database(w->dir / "data");
    if (!opened) return nullptr;
    w->db = *opened;
    testing::EnglishText text(5);
    auto r = w->db->write([&](db::Connection& c) -> Result<void> {
        TW_TRY(c.exec("BEGIN"));
        auto st = TW_TRY(c.prepare(
            "INSERT OR IGNORE INTO wiki_pages(slug, page_type, title, aliases, summary, body, snapshot_ids, "
            "mention_count, first_seen, last_seen, updated_at) VALUES (?1, 'topic', ?2, ?3, ?4, ?5, ?6, 1, 1, ?7, ?7)"));
        for (std::size_t i = 0; i < pages; ++i) {
            // Names of people, places and projects: one to three words, most
            // from the long tail of the vocabulary.
            const std::size_t n = 1 + text.rng()() % 3;
            std::string title;
            for (std::size_t k = 0; k < n; ++k)
                title += (k ? " " : "") + capitalized(text.rng()() % 4 ? text.rare_word() : text.word());
            std::string aliases;
            for (std::size_t k = text.rng()() % 3; k > 0; --k)
                aliases += (aliases.empty() ? "" : ", ") + capitalized(text.rare_word());
            const std::string ids = "[\"s" + std::to_string(i) + "\",\"t" + std::to_string(i) + "\"]";
            TW_TRY(st.bind_all("p" + std::to_string(i) + "-" + text::to_lower(title), title, aliases, text.prose(40),
                               text.prose(300), ids, static_cast<std::int64_t>(1000 + i)));
            TW_TRY(st.run());
            TW_TRY(st.reset());
            w->titles.push_back(title);
        }
        return c.exec("COMMIT");
    });
    if (!r) return nullptr;
    return w;
}

Wiki& wiki(std::size_t pages) {
    static std::map<std::size_t, std::unique_ptr<Wiki>> made;
    auto& w = made[pages];
    if (!w) w = make_wiki(pages);
    return *w;
}

// Queries the wiki's full-text search does not answer: words of the corpus
// that no page holds, and sentences that name a page among other words.
std::vector<std::string> queries(const Wiki& w, bool naming) {
    auto q = testing::corpus_queries(17, 100000, 40);
    std::vector<std::string> out = q.rare;
    if (!naming) return out;
    out.clear();
    for (std::size_t i = 0; i < 40; ++i)
        out.push_back("lunch with " + w.titles[(i * 7919) % w.titles.size()] + " " + q.rare[i]);
    return out;
}

void BM_PageNamedInText(benchmark::State& state) {
    Wiki& w = wiki(static_cast<std::size_t>(state.range(0)));
    const auto qs = queries(w, state.range(1) != 0);
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const std::string lowered = text::to_lower(qs[i++ % qs.size()]);
        auto p = w.db->read([&](db::Connection& c) { return search::wiki_page_named_in_text(c, lowered); });
        if (p && *p) ++found;
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// The same answer from the table of names kept between searches.
void BM_NameTable(benchmark::State& state) {
    Wiki& w = wiki(static_cast<std::size_t>(state.range(0)));
    const auto qs = queries(w, state.range(1) != 0);
    search::WikiNameTable names;
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const std::string lowered = text::to_lower(qs[i++ % qs.size()]);
        auto p = w.db->read([&](db::Connection& c) { return names.page_named_in_text(c, lowered); });
        if (p && *p) ++found;
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_AllSources(benchmark::State& state) {
    Wiki& w = wiki(static_cast<std::size_t>(state.range(0)));
    const auto qs = queries(w, state.range(1) != 0);
    search::PprGraphCache ppr;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& q = qs[i++ % qs.size()];
        auto r = search::gather_lexical_sources(*w.db, ppr, search::fts_match_text(q), q, 40);
        benchmark::DoNotOptimize(r);
    }
}

#define WIKI_SIZES ->ArgsProduct({{1000, 3000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_PageNamedInText) WIKI_SIZES;
BENCHMARK(BM_NameTable) WIKI_SIZES;
BENCHMARK(BM_AllSources) WIKI_SIZES;

}  // namespace

BENCHMARK_MAIN();
