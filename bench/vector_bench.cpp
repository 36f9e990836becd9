// The HNSW vector index at real sizes: the f16 distance kernel, adds per
// second on one and on several threads, search latency, recall@10 against
// an exact scan (so speed is never bought with recall unseen), the save, and
// the background load of the saved file. Vectors are 512-dimensional, random
// or clustered; they reach the index through the daemon's own path (the
// rebuild's reader and workers, labels, the key map), with an embedder that
// hands out prepared vectors so that the model's time is left out.
//
//   build/bench/vector_bench [--n 100000] [--threads 1,4] [--data clustered]
//                            [--queries 200] [--dir /work/data/vector-bench]
//                            [--kernel-n 20000] [--extra 20000] [--extra-threads 1,4]
//                            [--floor 1]
//
// --kernel-n rows go into an empty index by USearch alone (its kernel, ours,
// and ours with the reading-ahead add); --extra rows are then added to the
// built index of --n rows, by USearch's add and by the reading-ahead add, on
// --extra-threads threads: the add rate before and now, at the real size,
// in one run. --floor 1 (the default) first times random reads of stored
// vectors alone, the bound of any add at that size.
//
// Index files go to --dir (default $TARNWICK_BENCH_DATA or /tmp); nothing is
// kept between runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <usearch/index_dense.hpp>

#include "daemon/search/embedder.h"
#include "daemon/search/vector.h"
#include "daemon/search/vector_distance.h"
#include "daemon/search/vector_graph.h"

namespace {

namespace fs = std::filesystem;
namespace us = unum::usearch;
namespace vec = tarnwick::search::vector;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDims = vec::kDimensions;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds this process has used: on a shared machine "per core" means
// per CPU-second actually received, whatever the wall clock says.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double ms_since(Clock::time_point t0) { return secs_since(t0) * 1000; }

struct Options {
    std::size_t n = 100'000;
    std::vector<std::size_t> threads = {1, 4};
    std::string data = "clustered";
    std::size_t queries = 200;
    std::size_t kernel_n = 20'000;  // adds timed on USearch's own kernel and ours
    std::size_t extra = 20'000;     // adds timed at the built size, before and now
    std::vector<std::size_t> extra_threads;  // their thread counts (default: --threads)
    bool floor = true;                       // time random reads of stored vectors alone
    fs::path dir;
};

// Rows of half-precision values: the data set and the queries after it.
struct Rows {
    std::vector<std::uint16_t> half;
    std::size_t count = 0;
    const std::uint16_t* row(std::size_t i) const { return half.data() + i * kDims; }
};

// Unit vectors, Gaussian; clustered ones lie around 1000 random centres at a
// cosine of about 0.85 from theirs, which is how text embeddings bunch.
Rows make_rows(std::size_t count, const std::string& kind) {
    Rows out;
    out.count = count;
    out.half.resize(count * kDims);
    std::vector<float> centres;
    const bool clustered = kind == "clustered";
    constexpr std::size_t kCentres = 1000;
    auto unit = [](float* v) {
        double s = 0;
        for (std::size_t d = 0; d < kDims; ++d) s += double(v[d]) * v[d];
        const float k = static_cast<float>(1 / std::sqrt(s));
        for (std::size_t d = 0; d < kDims; ++d) v[d] *= k;
    };
    if (clustered) {
        centres.resize(kCentres * kDims);
        std::mt19937_64 g(7);
        std::normal_distribution<float> nd;
        for (auto& x : centres) x = nd(g);
        for (std::size_t c = 0; c < kCentres; ++c) unit(centres.data() + c * kDims);
    }
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            std::mt19937_64 g(1000 + w);
            std::normal_distribution<float> nd;
            std::uniform_int_distribution<std::size_t> pick(0, kCentres - 1);
            std::vector<float> v(kDims);
            const float spread = 0.6f / std::sqrt(float(kDims));
            for (std::size_t i = w; i < count; i += workers) {
                if (clustered) {
                    const float* c = centres.data() + pick(g) * kDims;
                    for (std::size_t d = 0; d < kDims; ++d) v[d] = c[d] + spread * nd(g);
                } else {
                    for (auto& x : v) x = nd(g);
                }
                unit(v.data());
                vec::f32_to_f16(v.data(), out.half.data() + i * kDims, kDims);
            }
        });
    for (auto& t : pool) t.join();
    return out;
}

std::vector<float> widen(const std::uint16_t* h) {
    std::vector<float> v(kDims);
    for (std::size_t d = 0; d < kDims; ++d) v[d] = vec::f16_to_f32(h[d]);
    return v;
}

// Text "<row> ..." embeds as that row: the index sees exactly the prepared
// vectors, and embedding costs a parse and a copy.
class RowEmbedder : public vec::Embedder {
public:
    explicit RowEmbedder(const Rows& rows) : rows_(rows) {}
    std::optional<std::vector<float>> embed(std::string_view text) const override {
        std::size_t i = std::strtoull(std::string(text.substr(0, 20)).c_str(), nullptr, 10);
        if (i >= rows_.count) return std::nullopt;
        return widen(rows_.row(i));
    }

private:
    const Rows& rows_;
};

std::string text_of(std::size_t i) { return std::to_string(i) + " padding so the text has 32 characters"; }

std::string key_of(std::size_t i) { return "snap-" + std::to_string(i); }

// The distance kernel alone: nanoseconds per 512-value comparison.
void bench_kernel(const Rows& rows) {
    const std::size_t pairs = std::min<std::size_t>(rows.count - 1, 4096);
    auto time = [&](auto&& fn) {
        volatile float sink = 0;
        const std::size_t reps = 200;
        const auto t0 = Clock::now();
        for (std::size_t r = 0; r < reps; ++r)
            for (std::size_t i = 0; i < pairs; ++i) sink = sink + fn(rows.row(i), rows.row(i + 1));
        return secs_since(t0) * 1e9 / double(reps * pairs);
    };
    us::metric_punned_t builtin(kDims, us::metric_kind_t::ip_k, us::scalar_kind_t::f16_k);
    const double ns_builtin = time([&](const std::uint16_t* a, const std::uint16_t* b) {
        return builtin(reinterpret_cast<const us::byte_t*>(a), reinterpret_cast<const us::byte_t*>(b));
    });
    const auto fast = vec::f16_ip_distance();
    const double ns_fast = time([&](const std::uint16_t* a, const std::uint16_t* b) { return fast(a, b, kDims); });
    std::printf("kernel: f16 inner product, 512 values: USearch built-in %.1f ns, ours %.1f ns (%s)\n", ns_builtin,
                ns_fast, vec::f16_vectorised() ? "AVX2+F16C" : "portable");
}

std::vector<std::vector<std::size_t>> exact_top10(const Rows& rows, std::size_t n, std::size_t first_query,
                                                  std::size_t queries);

// What memory alone allows: one distance to a random one of the first `n`
// stored vectors, each whole vector asked for two distances ahead (as the
// reading-ahead add does), with the vectors on 4 KB pages (the data set as
// made) and on 2 MB pages (copied into the adds' vector memory). An add
// makes a couple of thousand such reads; their time bounds the add rate
// whatever the graph code does.
void bench_memory_floor(const Rows& rows, std::size_t n, const std::vector<std::size_t>& threads) {
    vec::VectorTape tape;
    std::vector<const std::uint16_t*> small(n), huge(n);
    for (std::size_t i = 0; i < n; ++i) {
        small[i] = rows.row(i);
        auto* p = reinterpret_cast<std::uint16_t*>(tape.allocate(kDims * 2));
        std::copy(rows.row(i), rows.row(i) + kDims, p);
        huge[i] = p;
    }
    const auto dist = vec::f16_ip_distance();
    constexpr std::size_t kReads = 2'000'000;
    for (const std::size_t t : threads)
        for (const auto* table : {&small, &huge}) {
            std::atomic<double> sink{0};
            const auto t0 = Clock::now();
            std::vector<std::thread> pool;
            for (std::size_t w = 0; w < t; ++w)
                pool.emplace_back([&, w] {
                    std::mt19937_64 g(w + 1);
                    std::vector<std::uint32_t> at(kReads);
                    for (auto& x : at) x = static_cast<std::uint32_t>(g() % n);
                    const std::uint16_t* q = rows.row(n);
                    float s = 0;
                    for (std::size_t i = 0; i < kReads; ++i) {
                        if (i + 2 < kReads) {
                            const char* p = reinterpret_cast<const char*>((*table)[at[i + 2]]);
                            for (std::size_t off = 0; off < kDims * 2; off += 64) __builtin_prefetch(p + off);
                        }
                        s += dist(q, (*table)[at[i]], kDims);
                    }
                    sink = sink + s;
                });
            for (auto& th : pool) th.join();
            const double secs = secs_since(t0);
            std::printf("memory floor at %zu vectors, %s pages, %zu thread%s: %.0f ns per distance (%.1f GB/s in all)\n",
                        n, table == &small ? "4 KB" : "2 MB", t, t == 1 ? "" : "s", secs * 1e9 / double(kReads),
                        double(t) * double(kReads) * kDims * 2 / secs / 1e9);
            std::fflush(stdout);
        }
}

enum class AddMode { builtin_kernel, own_add, reading_ahead };

const char* mode_name(AddMode m) {
    switch (m) {
        case AddMode::builtin_kernel: return "USearch's add and kernel";
        case AddMode::own_add: return "USearch's add, our kernel (before)";
        case AddMode::reading_ahead: return "reading-ahead add, 2 MB pages, our kernel (now)";
    }
    return "";
}

struct Timed {
    double seconds = 0, cpu = 0, distances_per_add = 0;
    bool ok = true;
};

// Adds rows [first, first + count) under their row numbers on `threads`
// threads, each with its own context.
Timed timed_adds(us::index_dense_t& idx, vec::VectorTape& tape, const Rows& rows, std::size_t first, std::size_t count,
                 std::size_t threads, AddMode mode) {
    std::atomic<std::size_t> next{0}, distances{0};
    std::atomic<bool> ok{true};
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t i; ok && (i = next++) < count;) {
                const auto* v = reinterpret_cast<const us::f16_t*>(rows.row(first + i));
                auto r = mode == AddMode::reading_ahead ? vec::add_reading_ahead(idx, first + i, v, t, &tape)
                                                        : idx.add(first + i, v, t);
                if (!r) {
                    std::printf("add failed: %s\n", r.error.release());
                    ok = false;
                }
                distances += r.computed_distances;
            }
        });
    for (auto& t : pool) t.join();
    return {secs_since(t0), cpu_seconds() - c0, double(distances) / double(std::max<std::size_t>(1, count)), ok};
}

us::index_dense_t raw_index(AddMode mode) {
    us::metric_punned_t metric(kDims, us::metric_kind_t::ip_k, us::scalar_kind_t::f16_k);
    auto made = us::index_dense_t::make(metric, us::index_dense_config_t(16, 128, 64));
    if (mode != AddMode::builtin_kernel) vec::use_fast_metric(made.index);
    return std::move(made.index);
}

void print_adds(const char* what, AddMode mode, std::size_t threads, std::size_t count, const Timed& t) {
    std::printf("%s, %s, %zu thread%s: %zu adds in %.2f s = %.0f adds/s (%.0f per CPU-second), %.0f distances per "
                "add\n",
                what, mode_name(mode), threads, threads == 1 ? "" : "s", count, t.seconds, double(count) / t.seconds,
                double(count) / t.cpu, t.distances_per_add);
}

// USearch alone into an empty index, on one thread: its own kernel, ours,
// and ours with the reading-ahead add, without any of the daemon's work
// around them.
void bench_raw_adds(const Rows& rows, std::size_t n, std::size_t first_query, std::size_t queries) {
    n = std::min(n, first_query);
    const auto exact = exact_top10(rows, n, first_query, queries);
    for (auto mode : {AddMode::builtin_kernel, AddMode::own_add, AddMode::reading_ahead}) {
        vec::VectorTape tape;  // outlives the index
        auto idx = raw_index(mode);
        idx.reserve(us::index_limits_t(n, 1));
        const auto t = timed_adds(idx, tape, rows, 0, n, 1, mode);
        if (!t.ok) return;
        std::size_t found = 0, wanted = 0;
        for (std::size_t q = 0; q < queries; ++q) {
            auto r = idx.search(reinterpret_cast<const us::f16_t*>(rows.row(first_query + q)), 10, 0);
            std::unordered_set<std::size_t> keys;
            for (std::size_t i = 0; i < r.size(); ++i) keys.insert(r[i].member.key);
            for (auto i : exact[q]) found += keys.count(i);
            wanted += exact[q].size();
        }
        print_adds("raw, empty index", mode, 1, n, t);
        std::printf("  recall@10 %.3f\n", double(found) / double(std::max<std::size_t>(1, wanted)));
    }
}

// The add rate at the built size: the saved index is read into USearch
// twice, and `extra` more rows are added to each copy in turn, by USearch's
// add and by the reading-ahead add, on each thread count.
void bench_adds_at_size(const fs::path& file, const Rows& rows, std::size_t first, std::size_t extra,
                        const std::vector<std::size_t>& threads) {
    for (const std::size_t t : threads)
        for (auto mode : {AddMode::own_add, AddMode::reading_ahead}) {
            vec::VectorTape tape;  // outlives the index
            auto idx = raw_index(mode);
            auto loaded = idx.load(file.string().c_str());
            if (!loaded) {
                std::printf("cannot read %s: %s\n", file.c_str(), loaded.error.release());
                return;
            }
            vec::use_fast_metric(idx);
            // As the daemon's loader does with a file it reads.
            if (mode == AddMode::reading_ahead) vec::advise_huge_pages(idx);
            const std::size_t size = idx.size();
            idx.reserve(us::index_limits_t(size + extra, std::max<std::size_t>(t, 1)));
            const auto r = timed_adds(idx, tape, rows, first, extra, t, mode);
            if (!r.ok) return;
            char what[64];
            std::snprintf(what, sizeof what, "adds at %zu", size);
            print_adds(what, mode, t, extra, r);
            std::fflush(stdout);
        }
}

struct Built {
    vec::VectorIndex index;
    double seconds = 0, cpu = 0;
};

// The daemon's rebuild path (reader, workers, labels, key map) over the
// first `n` rows.
Built build(std::size_t n, std::size_t threads, const fs::path& file,
            std::shared_ptr<vec::Embedder> embedder) {
    auto v = *vec::new_index();
    v.install_embedder(std::move(embedder));
    std::size_t next = 0;
    vec::PairSource source = [&]() -> tarnwick::Result<std::optional<std::pair<std::string, std::string>>> {
        if (next == n) return std::nullopt;
        const std::size_t i = next++;
        return std::make_optional(std::make_pair(key_of(i), text_of(i)));
    };
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    auto counts = vec::rebuild_from(v, source, file, threads);
    Built out{v, secs_since(t0), cpu_seconds() - c0};
    if (!counts.completed || counts.added != n)
        std::printf("build: only %llu of %zu added\n", static_cast<unsigned long long>(counts.added), n);
    return out;
}

// The exact 10 nearest rows of each query, by the same f16 arithmetic.
std::vector<std::vector<std::size_t>> exact_top10(const Rows& rows, std::size_t n, std::size_t first_query,
                                                  std::size_t queries) {
    std::vector<std::vector<std::size_t>> out(queries);
    const auto dist = vec::f16_ip_distance();
    std::atomic<std::size_t> at{0};
    std::vector<std::thread> pool;
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (std::size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (std::size_t q; (q = at++) < queries;) {
                std::vector<std::pair<float, std::size_t>> best;
                const std::uint16_t* query = rows.row(first_query + q);
                for (std::size_t i = 0; i < n; ++i) {
                    const float d = dist(query, rows.row(i), kDims);
                    if (best.size() < 10 || d < best.back().first) {
                        best.emplace_back(d, i);
                        std::sort(best.begin(), best.end());
                        if (best.size() > 10) best.pop_back();
                    }
                }
                for (auto& [d, i] : best) out[q].push_back(i);
            }
        });
    for (auto& t : pool) t.join();
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Searches through the daemon's path (embed, search, key map) and their
// recall@10 against the exact scan.
void bench_search(const vec::VectorIndex& v, const Rows& rows, std::size_t n, std::size_t queries) {
    std::vector<double> ms;
    std::vector<std::vector<std::string>> got(queries);
    for (std::size_t q = 0; q < queries; ++q) {
        const auto t0 = Clock::now();
        auto hits = vec::search(v, text_of(n + q), 20);
        ms.push_back(ms_since(t0));
        if (!hits) {
            std::printf("search failed: %s\n", hits.error().to_string().c_str());
            return;
        }
        for (std::size_t i = 0; i < std::min<std::size_t>(10, hits->size()); ++i) got[q].push_back((*hits)[i].first);
    }
    const auto t0 = Clock::now();
    auto exact = exact_top10(rows, n, n, queries);
    const double exact_s = secs_since(t0);
    std::size_t found = 0, wanted = 0;
    for (std::size_t q = 0; q < queries; ++q) {
        std::unordered_set<std::string> keys(got[q].begin(), got[q].end());
        for (auto i : exact[q]) found += keys.count(key_of(i));
        wanted += exact[q].size();
    }
    std::printf("search k=20 at %zu: p50 %.3f ms, p95 %.3f ms, max %.3f ms over %zu queries; recall@10 %.3f "
                "(exact scan %.1f s)\n",
                n, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), queries,
                double(found) / double(std::max<std::size_t>(1, wanted)), exact_s);
}

// The boot's view: load_index returns at once, the file is read behind it.
void bench_load(const vec::VectorIndex& built, const fs::path& file, std::shared_ptr<vec::Embedder> embedder) {
    const fs::path db_path = file.parent_path() / "bench.db";
    fs::rename(file, vec::index_path_for(db_path));
    std::thread loader;
    const auto t0 = Clock::now();
    auto v = vec::load_index(db_path, nullptr,
                             [embedder]() -> tarnwick::Result<std::shared_ptr<vec::Embedder>> { return embedder; },
                             loader);
    const double returned_ms = ms_since(t0);
    if (!v) {
        std::printf("load failed: %s\n", v.error().to_string().c_str());
        return;
    }
    const bool loading_at_return = v->loading();
    loader.join();
    const double loaded_ms = ms_since(t0);
    std::printf("load: load_index returned after %.2f ms (file still loading: %s); file read in %.0f ms; "
                "%zu vectors, same as saved: %s\n",
                returned_ms, loading_at_return ? "yes" : "no", loaded_ms, v->size(),
                v->size() == built.size() ? "yes" : "NO");
    fs::remove(vec::index_path_for(db_path));
}

std::vector<std::size_t> parse_list(const char* s) {
    std::vector<std::size_t> out;
    for (const char* p = s; *p;) {
        out.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
        else if (*p) break;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const char* data_env = std::getenv("TARNWICK_BENCH_DATA");
    o.dir = data_env ? fs::path(data_env) : fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--n") o.n = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--threads") o.threads = parse_list(argv[i + 1]);
        else if (a == "--data") o.data = argv[i + 1];
        else if (a == "--queries") o.queries = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--kernel-n") o.kernel_n = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--extra") o.extra = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--extra-threads") o.extra_threads = parse_list(argv[i + 1]);
        else if (a == "--floor") o.floor = std::strtoull(argv[i + 1], nullptr, 10) != 0;
        else if (a == "--dir") o.dir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    fs::create_directories(o.dir);
    std::printf("vector_bench: n=%zu data=%s queries=%zu cpus=%u\n", o.n, o.data.c_str(), o.queries,
                std::thread::hardware_concurrency());
    auto t0 = Clock::now();
    const Rows rows = make_rows(o.n + o.queries + o.extra, o.data);
    std::printf("data: %zu vectors made in %.1f s\n", rows.count, secs_since(t0));
    std::fflush(stdout);
    bench_kernel(rows);
    if (o.floor) bench_memory_floor(rows, o.n, o.threads);
    if (o.kernel_n) bench_raw_adds(rows, o.kernel_n, o.n, o.queries);
    std::fflush(stdout);

    auto embedder = std::make_shared<RowEmbedder>(rows);
    const fs::path file = o.dir / ("vector-bench-" + std::to_string(::getpid()) + ".hnsw.v3");
    for (std::size_t i = 0; i < o.threads.size(); ++i) {
        const std::size_t t = o.threads[i];
        auto built = build(o.n, t, file, embedder);
        std::printf("build (rebuild path, %zu thread%s, save included): %zu vectors in %.2f s = %.0f adds/s "
                    "(%.0f per thread; %.0f per CPU-second received), file %.0f MB\n",
                    t, t == 1 ? "" : "s", built.index.size(), built.seconds, double(o.n) / built.seconds,
                    double(o.n) / built.seconds / double(t), double(o.n) / built.cpu,
                    double(fs::file_size(file)) / 1e6);
        std::fflush(stdout);
        if (i + 1 == o.threads.size()) {
            bench_search(built.index, rows, o.n, o.queries);
            // A removal of a key the index lacks changes nothing but marks
            // it changed: the save below writes the same index again.
            vec::remove_key(built.index, "not-in-the-index");
            // Searches keep running while the file is written.
            std::atomic<bool> saving{true};
            std::vector<double> during;
            std::thread searcher([&] {
                for (std::size_t q = 0; saving; ++q) {
                    const auto t0 = Clock::now();
                    (void)vec::search(built.index, text_of(o.n + q % o.queries), 20);
                    during.push_back(ms_since(t0));
                }
            });
            const auto ts = Clock::now();
            if (auto r = vec::save_if_dirty(built.index, file); !r)
                std::printf("save failed: %s\n", r.error().to_string().c_str());
            const double save_ms = ms_since(ts);
            saving = false;
            searcher.join();
            std::printf("save: %.0f ms; %zu searches ran meanwhile, max %.3f ms\n", save_ms, during.size(),
                        percentile(during, 1.0));
            std::fflush(stdout);
            if (o.extra) bench_adds_at_size(file, rows, o.n + o.queries, o.extra, o.extra_threads.empty() ? o.threads : o.extra_threads);
            bench_load(built.index, file, embedder);
        }
        fs::remove(file);
    }
    return 0;
}
