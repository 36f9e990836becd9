// Search over synthetic snapshots: the raw FTS5 MATCH query against our
// BM25 search (join + snippets) on the same file, and the hybrid search
// with its p50 / p95. Run by hand: build/bench/search_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/pool.h"
#include "daemon/search/hybrid.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kWords = 2000;
constexpr std::size_t kIndexed = 10'000;  // snapshots given vectors per corpus

std::string word(int i) { return "w" + std::to_string(i); }

// A bench model: one row per synthetic word, random unit-ish rows.
void write_bench_model(const fs::path& dir) {
    fs::create_directories(dir);
    nlohmann::json v = nlohmann::json::object();
    v["[UNK]"] = 0;
    for (int i = 0; i < kWords; ++i) v[word(i)] = i + 1;
    nlohmann::json tok = {{"model", {{"unk_token", "[UNK]"}, {"vocab", v}}}};
    std::ofstream(dir / "tokenizer.json") << tok.dump();
    std::ofstream(dir / "config.json") << R"({"normalize": true})";
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    const std::size_t rows = kWords + 1, cols = 512;
    std::string data(rows * cols * 4, '\0');
    for (std::size_t i = 0; i < rows * cols; ++i) {
        float x = nd(rng);
        std::memcpy(&data[i * 4], &x, 4);
    }
    nlohmann::json head = {{"embeddings", {{"dtype", "F32"}, {"shape", {rows, cols}}, {"data_offsets", {0, data.size()}}}}};
    const std::string h = head.dump();
    std::string file;
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((static_cast<std::uint64_t>(h.size()) >> (8 * i)) & 0xFF));
    std::ofstream(dir / "model.safetensors", std::ios::binary) << file << h << data;
}

struct Corpus {
    fs::path dir;
    std::shared_ptr<db::Db> db;
    vector::VectorIndex v;
};

Corpus& corpus(std::size_t n) {
    static std::map<std::size_t, Corpus> all;
    auto it = all.find(n);
    if (it != all.end()) return it->second;
    Corpus c;
    c.dir = fs::temp_directory_path() / ("tw-search-bench-" + std::to_string(n) + "-" + std::to_string(::getpid()));
    fs::remove_all(c.dir);
    c.db = *db::open_database(c.dir / "data");
    write_bench_model(c.dir / "model");
    c.v = *vector::new_index();
    c.v.install_embedder(*vector::StaticEmbedder::load(c.dir / "model"));
    std::mt19937 rng(42);
    // Zipf-like word choice: a few common words, a long tail.
    std::uniform_real_distribution<double> u(0, 1);
    auto pick = [&] { return static_cast<int>(std::pow(u(rng), 3.0) * kWords) % kWords; };
    std::vector<std::pair<std::string, std::string>> docs;
    (void)c.db->write([&](db::Connection& conn) -> Result<void> {
        auto tx = TW_TRY(db::Transaction::begin(conn));
        auto st = TW_TRY(conn.prepare(
            "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
            "VALUES (?1, ?2, 'App', 'Title', ?3, ?3)"));
        for (std::size_t i = 0; i < n; ++i) {
            std::string text;
            const int len = 40 + static_cast<int>(u(rng) * 200);
            for (int k = 0; k < len; ++k) text += word(pick()) + ' ';
            const std::string id = "s" + std::to_string(i);
            TW_TRY(st.bind_all(id, text, static_cast<std::int64_t>(1'700'000'000 + i)));
            TW_TRY(st.run());
            TW_TRY(st.reset());
            if (i < kIndexed) docs.emplace_back(id, std::move(text));
        }
        return tx.commit();
    });
    for (auto& [id, text] : docs) vector::index_key(c.v, id, text);
    return all.emplace(n, std::move(c)).first->second;
}

const char* kQuery = "w5 w17";
// At least 32 characters, so the vector leg runs.
const char* kLongQuery = "w5 w17 w40 w3 w250 w1 w9 w77 w12 w300";

void BM_RawFtsMatch(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    const std::string match = search::fts_match_text(kQuery);
    for (auto _ : state) {
        auto n = c.db->read([&](db::Connection& conn) -> Result<int> {
            auto st = TW_TRY(conn.prepare(
                "SELECT rowid, -rank FROM snapshots_fts WHERE snapshots_fts MATCH ?1 ORDER BY rank LIMIT 20"));
            TW_TRY(st.bind(1, match));
            int rows = 0;
            while (TW_TRY(st.step())) ++rows;
            return rows;
        });
        benchmark::DoNotOptimize(n);
    }
}

void BM_Bm25Search(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    const std::string match = search::fts_match_text(kQuery);
    for (auto _ : state) {
        auto hits = c.db->read([&](db::Connection& conn) { return bm25::search(conn, match, 20); });
        benchmark::DoNotOptimize(hits);
    }
}

void BM_HybridSearch(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto hits = search::deep_search(*c.db, c.v, kLongQuery, 10, 1'800'000'000);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(hits);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_VectorLeg(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = vector::search(c.v, kLongQuery, 20);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK(BM_RawFtsMatch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bm25Search)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorLeg)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
