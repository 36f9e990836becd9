// Search over synthetic snapshots at 10k, 100k and 1M: the raw FTS5 MATCH
// query against our BM25 search on the same file, the hybrid search p50 /
// p95 with the time of each leg, the HNSW add rate, index save and load
// times and the process RSS. Run by hand: build/bench/search_bench.
//
// Corpora and index files are generated once into build/bench-data/ and
// reused by later runs (the 1M corpus takes minutes to write);
// TARNWICK_BENCH_DATA names another folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/pool.h"
#include "daemon/search/hybrid.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kWords = 30'000;             // vocabulary, Zipf-distributed
constexpr std::size_t kMaxIndexed = 100'000;  // snapshots given vectors per corpus
constexpr std::size_t kAddProbe = 5'000;   // adds timed on every run

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string word(int rank) { return "w" + std::to_string(rank); }

fs::path bench_data() {
    if (const char* dir = std::getenv("TARNWICK_BENCH_DATA")) return dir;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::temp_directory_path() : exe.parent_path().parent_path()) / "bench-data";
}

double rss_mb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A bench model: one random row per vocabulary word, 512 columns.
void write_bench_model(const fs::path& dir) {
    if (fs::exists(dir / "model.safetensors")) return;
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

// Zipf (s = 1) over the vocabulary: a few very common words, a long tail.
class Words {
public:
    explicit Words(std::uint32_t seed) : rng_(seed) {}
    int pick() {
        const auto& c = cdf();
        return static_cast<int>(std::lower_bound(c.begin(), c.end(), u_(rng_)) - c.begin());
    }
    std::string text(int min_words, int max_words) {
        std::string t;
        const int n = min_words + static_cast<int>(u_(rng_) * (max_words - min_words));
        for (int k = 0; k < n; ++k) t += word(pick()) + ' ';
        return t;
    }

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<double> u_{0, 1};
    static const std::vector<double>& cdf() {
        static const std::vector<double> c = [] {
            std::vector<double> out;
            double acc = 0;
            for (int r = 1; r <= kWords; ++r) out.push_back(acc += 1.0 / r);
            for (auto& x : out) x /= acc;
            return out;
        }();
        return c;
    }
};

std::string doc_text(std::size_t i) {
    Words w(static_cast<std::uint32_t>(i * 2654435761u + 1));
    return w.text(20, 120);
}

struct Corpus {
    std::size_t n = 0;
    fs::path dir;
    std::shared_ptr<db::Db> db;
    search::vector::VectorIndex v;
    std::size_t indexed = 0;
    double generate_s = 0, add_per_s = 0, save_ms = 0, load_ms = 0, seed_ms = 0, rss_mb = 0;
    bool cached = false;
};

// The snapshots table, written once per size.
void generate(Corpus& c) {
    const fs::path done = c.dir / "snapshots.done";
    if (fs::exists(done)) {
        c.db = *db::open_database(c.dir);
        c.cached = true;
        return;
    }
    fs::remove_all(c.dir);
    c.db = *db::open_database(c.dir);
    const auto t0 = Clock::now();
    constexpr std::size_t kBatch = 50'000;
    for (std::size_t from = 0; from < c.n; from += kBatch) {
        auto r = c.db->write([&](db::Connection& conn) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(conn));
            auto st = TW_TRY(conn.prepare(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                "VALUES (?1, ?2, 'App', 'Title', ?3, ?3)"));
            for (std::size_t i = from; i < std::min(c.n, from + kBatch); ++i) {
                TW_TRY(st.bind_all("s" + std::to_string(i), doc_text(i), static_cast<std::int64_t>(1'700'000'000 + i)));
                TW_TRY(st.run());
                TW_TRY(st.reset());
            }
            return tx.commit();
        });
        if (!r) throw std::runtime_error(r.error().to_string());
    }
    c.generate_s = ms_since(t0) / 1000;
    std::ofstream(done) << c.n;
}

// The vector index: the first min(n, 100k) snapshots, built and saved once,
// loaded from its file on later runs; a fresh add probe is timed every run.
void build_index(Corpus& c, const fs::path& model) {
    c.indexed = std::min(c.n, kMaxIndexed);
    const fs::path file = search::vector::index_path_for(c.db->path());
    const auto embedder = *search::vector::StaticEmbedder::load(model);
    if (!fs::exists(file)) {
        c.v = *search::vector::new_index();
        c.v.install_embedder(embedder);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < c.indexed; ++i) search::vector::index_key(c.v, "s" + std::to_string(i), doc_text(i));
        c.add_per_s = static_cast<double>(c.indexed) / (ms_since(t0) / 1000);
        const auto t1 = Clock::now();
        if (auto r = search::vector::save_if_dirty(c.v, file); !r) throw std::runtime_error(r.error().to_string());
        c.save_ms = ms_since(t1);
    }
    // Load as the daemon boots: the index file, then the label map seeding.
    const auto t2 = Clock::now();
    std::thread loader;
    auto loaded = search::vector::load_index(
        c.db->path(), c.db, [embedder]() -> Result<std::shared_ptr<search::vector::Embedder>> { return embedder; }, loader);
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    loader.join();  // the file is read on the loader thread
    c.load_ms = ms_since(t2);
    c.v = *loaded;
    const auto t3 = Clock::now();
    (void)search::vector::seed_labels(c.v, *c.db);
    c.seed_ms = ms_since(t3);
    if (c.add_per_s == 0) {
        // Adds into the loaded index (not saved), from snapshots it lacks.
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < kAddProbe; ++i) {
            const std::size_t id = c.indexed + i;
            search::vector::index_key(c.v, "s" + std::to_string(id), doc_text(id));
        }
        c.add_per_s = static_cast<double>(kAddProbe) / (ms_since(t0) / 1000);
        // Time a save of the grown index too, into a scratch file.
        const fs::path scratch = c.dir / "scratch.hnsw.v3";
        const auto t1 = Clock::now();
        (void)search::vector::save_if_dirty(c.v, scratch);
        c.save_ms = ms_since(t1);
        fs::remove(scratch);
    }
}

Corpus& corpus(std::size_t n) {
    static std::map<std::size_t, Corpus> all;
    if (auto it = all.find(n); it != all.end()) return it->second;
    const fs::path model = bench_data() / "model";
    write_bench_model(model);
    Corpus c;
    c.n = n;
    c.dir = bench_data() / ("search-" + std::to_string(n));
    generate(c);
    build_index(c, model);
    c.rss_mb = rss_mb();
    return all.emplace(n, std::move(c)).first->second;
}

// Two frequent words: many matches to rank, the hard case for FTS5.
const char* kTwoWords = "w9 w30";

// Hybrid queries of at least 32 characters (so the vector leg runs): a
// fixed mix of common and rarer words.
const std::vector<std::string>& hybrid_queries() {
    static const std::vector<std::string> q = [] {
        std::vector<std::string> out;
        Words w(99);
        while (out.size() < 24) {
            std::string t;
            while (t.size() < 34) t += word(w.pick()) + ' ';
            out.push_back(t);
        }
        // And two with only very common words.
        out.push_back("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12");
        out.push_back("w0 w3 w14 w25 w36 w47 w58 w69 w70");
        return out;
    }();
    return q;
}

void percentiles(benchmark::State& state, std::vector<double> ms, const char* prefix) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters[std::string(prefix) + "p50_ms"] = ms[ms.size() / 2];
    state.counters[std::string(prefix) + "p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_IndexAndMemory(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(c.v.size());
    state.counters["vectors"] = static_cast<double>(c.v.size());
    state.counters["add_per_s"] = c.add_per_s;
    state.counters["save_ms"] = c.save_ms;
    state.counters["load_ms"] = c.load_ms;
    state.counters["seed_labels_ms"] = c.seed_ms;
    state.counters["rss_mb"] = c.rss_mb;
    if (!c.cached) state.counters["generate_s"] = c.generate_s;
}

void BM_RawFtsMatch(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    const std::string match = search::fts_match_text(kTwoWords);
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
    const std::string match = search::fts_match_text(kTwoWords);
    for (auto _ : state) {
        auto hits = c.db->read([&](db::Connection& conn) { return search::bm25::search(conn, match, 20); });
        benchmark::DoNotOptimize(hits);
    }
}

// The whole hybrid search over the query mix, with each leg timed on its own.
void BM_HybridSearch(benchmark::State& state) {
    auto& c = corpus(static_cast<std::size_t>(state.range(0)));
    const auto& queries = hybrid_queries();
    std::vector<double> total, bm25_leg, vector_leg, hydrate;
    std::size_t q = 0;
    for (auto _ : state) {
        const std::string& query = queries[q++ % queries.size()];
        auto t0 = Clock::now();
        auto hits = search::deep_search(*c.db, c.v, query, 10, 1'800'000'000);
        total.push_back(ms_since(t0));
        benchmark::DoNotOptimize(hits);

        state.PauseTiming();
        const std::string match = search::fts_match_text(query);
        t0 = Clock::now();
        auto rows = c.db->read([&](db::Connection& conn) { return search::bm25::search(conn, match, 20); });
        bm25_leg.push_back(ms_since(t0));
        t0 = Clock::now();
        auto near = search::vector::search(c.v, query, 20);
        vector_leg.push_back(ms_since(t0));
        std::vector<std::string> ids;
        if (near)
            for (const auto& [k, d] : *near) ids.push_back(k);
        t0 = Clock::now();
        auto snaps = c.db->read([&](db::Connection& conn) { return db::load_snapshots_by_ids(conn, ids); });
        hydrate.push_back(ms_since(t0));
        benchmark::DoNotOptimize(rows);
        benchmark::DoNotOptimize(snaps);
        state.ResumeTiming();
    }
    percentiles(state, total, "");
    percentiles(state, bm25_leg, "bm25_");
    percentiles(state, vector_leg, "vector_");
    percentiles(state, hydrate, "hydrate20_");
}

#define SIZES ->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_IndexAndMemory) SIZES->Iterations(1);
BENCHMARK(BM_RawFtsMatch) SIZES;
BENCHMARK(BM_Bm25Search) SIZES;
BENCHMARK(BM_HybridSearch) SIZES->Iterations(104);

}  // namespace

BENCHMARK_MAIN();
