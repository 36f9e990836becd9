// Database layer benchmarks: snapshot upserts (new and repeat sightings),
// the cost of full-text indexing through the triggers, migration of an
// empty file, salvage of a damaged file, and lane wait times while the
// writer is held busy. Run by hand: build/bench/db_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "daemon/db/db.h"
#include "daemon/db/heal.h"
#include "daemon/db/snapshot.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::db;

namespace {

struct Dir {
    fs::path p;
    Dir() {
        std::random_device rd;
        p = fs::temp_directory_path() / ("tw-db-bench-" + std::to_string(rd()));
        fs::create_directories(p);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

std::shared_ptr<Db> must_open(const fs::path& dir) {
    auto db = open_database(dir);
    if (!db) {
        std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
        std::abort();
    }
    return *db;
}

Snapshot make(std::int64_t i) {
    Snapshot s;
    s.snapshot_id = "snap-" + std::to_string(i);
    s.content = "Quarterly planning notes " + std::to_string(i) +
                " with the usual agenda: roadmap, hiring, budget review and open questions from the team.";
    s.app = "notes";
    s.window_title = "Planning";
    s.captured_at = i;
    s.last_seen_at = i;
    s.duration_s = 2;
    return s;
}

const AttentionGate kGate{};

void BM_SnapshotUpsertNew(benchmark::State& state) {
    Dir d;
    auto db = must_open(d.p);
    std::int64_t i = 0;
    for (auto _ : state) {
        auto s = make(i++);
        auto r = db->write([&](Connection& c) { return snapshot::upsert(c, s, kGate); });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotUpsertNew)->Unit(benchmark::kMicrosecond);

void BM_SnapshotUpsertRepeat(benchmark::State& state) {
    Dir d;
    auto db = must_open(d.p);
    auto s = make(1);
    db->write([&](Connection& c) { return snapshot::upsert(c, s, kGate); });
    for (auto _ : state) {
        s.last_seen_at++;
        auto r = db->write([&](Connection& c) { return snapshot::upsert(c, s, kGate); });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotUpsertRepeat)->Unit(benchmark::kMicrosecond);

// Inserts inside one transaction so the fsync of a commit does not hide the
// indexing work; the argument says whether the full-text trigger is there.
void BM_InsertWithFtsTriggers(benchmark::State& state) {
    Dir d;
    auto db = must_open(d.p);
    if (state.range(0) == 0)
        db->write([](Connection& c) { return c.exec("DROP TRIGGER snapshots_ai"); });
    std::int64_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = db->lock_writer();
        (void)w->exec("BEGIN");
        state.ResumeTiming();
        for (int k = 0; k < 1000; ++k) {
            auto s = make(i++);
            (void)snapshot::upsert(w.conn(), s, kGate);
        }
        state.PauseTiming();
        (void)w->exec("COMMIT");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetLabel(state.range(0) ? "with fts trigger" : "without fts trigger");
}
BENCHMARK(BM_InsertWithFtsTriggers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MigrateEmptyFile(benchmark::State& state) {
    for (auto _ : state) {
        Dir d;
        auto c = Connection::open(d.p / "m.db");
        auto r = schema::migrate(*c);
        if (!r) std::abort();
    }
}
BENCHMARK(BM_MigrateEmptyFile)->Unit(benchmark::kMillisecond);

// Upgrade of a file of about `range(1)` MiB built at schema version
// `range(0)` to the current version, including the pre-upgrade backup. The
// file is filled once; every iteration starts from a fresh copy of it.
void BM_MigrateLargeFile(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const std::int64_t target = state.range(1) * 1024 * 1024;
    Dir d;
    fs::path path = d.p / "tarnwick.db";
    fs::path pristine = d.p / "pristine.db";
    std::int64_t rows = 0;
    {
        auto c = Connection::open(pristine);
        if (!c || !schema::apply_steps(*c, 0, from)) std::abort();
        const char* words[] = {"roadmap", "hiring",  "budget", "review", "launch", "customer", "invoice",
                               "meeting", "release", "design", "sprint", "report", "contract", "travel"};
        std::mt19937 rng(7);
        std::int64_t bytes = 0;
        while (bytes < target) {
            auto tx = Transaction::begin(*c);
            if (!tx) std::abort();
            {
                auto st = c->prepare(
                    "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
                if (!st) std::abort();
                for (int i = 0; i < 20000; ++i, ++rows) {
                    std::string content;
                    while (content.size() < 900) {
                        content += words[rng() % std::size(words)];
                        content += ' ';
                        content += std::to_string(rng() % 100000);
                        content += ' ';
                    }
                    if (!st->bind_all("snap-" + std::to_string(rows), content, rows % 3 ? "Notes.exe" : "mail",
                                      "Window " + std::to_string(rows % 50), rows) ||
                        !st->run() || !st->reset())
                        std::abort();
                }
            }
            if (!tx->commit()) std::abort();
            bytes = *c->query_int("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
        }
        if (!wal_checkpoint_truncate(*c)) std::abort();
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(d.p / "backups", ec);
        fs::copy_file(pristine, path, fs::copy_options::overwrite_existing);
        auto c = Connection::open(path);
        if (!c || !apply_connection_settings(*c)) std::abort();
        state.ResumeTiming();
        auto r = schema::migrate(*c);
        if (!r) {
            std::fprintf(stderr, "migration failed: %s\n", r.error().to_string().c_str());
            std::abort();
        }
    }
    state.counters["MiB"] = static_cast<double>(fs::file_size(pristine)) / (1024.0 * 1024.0);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MigrateLargeFile)
    ->Args({1, 1024})
    ->Args({61, 1024})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Salvage of a file of `range(0)` MiB of snapshots with one damaged index.
void BM_SalvageDamagedFile(benchmark::State& state) {
    Dir d;
    fs::path path = d.p / "tarnwick.db";
    fs::path pristine = d.p / "pristine.db";
    {
        auto db = must_open(d.p);
        db->write([&](Connection& c) {
            auto tx = Transaction::begin(c);
            std::int64_t bytes = 0, i = 0;
            while (bytes < state.range(0) * 1024 * 1024) {
                auto s = make(i++);
                s.content += std::string(800, 'x');
                bytes += static_cast<std::int64_t>(s.content.size());
                (void)snapshot::upsert(c, s, kGate);
            }
            return tx->commit();
        });
        auto w = db->lock_writer();
        (void)wal_checkpoint_truncate(w.conn());
    }
    std::int64_t root = 0;
    {
        auto c = Connection::open(path);
        root = *c->query_int("SELECT rootpage FROM sqlite_master WHERE name = 'idx_snap_captured'");
    }
    fs::remove(d.p / "tarnwick.db-wal");
    fs::remove(d.p / "tarnwick.db-shm");
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((root - 1) * 4096 + 8);
        std::string junk(4000, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    fs::copy_file(path, pristine, fs::copy_options::overwrite_existing);
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(pristine, path, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        auto r = salvage_rebuild(path, Error("bench"));
        if (!r) {
            std::fprintf(stderr, "salvage failed: %s\n", r.error().to_string().c_str());
            std::abort();
        }
        state.counters["rows"] = static_cast<double>(r->recovered_rows);
    }
    state.counters["MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SalvageDamagedFile)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

// Read and scan checkouts while another thread keeps the writer busy in
// long write jobs; reports the mean and largest wait per lane.
void BM_LaneWaitWithBusyWriter(benchmark::State& state) {
    Dir d;
    auto db = must_open(d.p);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::int64_t i = 0;
        while (!stop) {
            db->write([&](Connection& c) {
                auto tx = Transaction::begin(c);
                for (int k = 0; k < 200; ++k) {
                    auto s = make(i++);
                    (void)snapshot::upsert(c, s, kGate);
                }
                return tx->commit();
            });
        }
    });
    db->take_lane_stats();
    for (auto _ : state) {
        db->read([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM meta"); });
        db->scan([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM snapshots WHERE captured_at > 0"); });
    }
    stop = true;
    writer.join();
    auto s = db->take_lane_stats();
    auto mean = [](const LaneStats& l) { return l.calls ? static_cast<double>(l.wait_us) / l.calls : 0.0; };
    state.counters["write_wait_mean_us"] = mean(s[0]);
    state.counters["write_wait_max_us"] = static_cast<double>(s[0].wait_max_us);
    state.counters["read_wait_mean_us"] = mean(s[1]);
    state.counters["read_wait_max_us"] = static_cast<double>(s[1].wait_max_us);
    state.counters["scan_wait_mean_us"] = mean(s[2]);
    state.counters["scan_wait_max_us"] = static_cast<double>(s[2].wait_max_us);
}
BENCHMARK(BM_LaneWaitWithBusyWriter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
