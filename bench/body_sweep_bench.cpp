// The first body sweep over rows the daemon has not seen (after an import or
// an upgrade): a store of BODY_SWEEP_ROWS captures (default 100000) over four
// surfaces, each with its boilerplate lines, all of them out of date. The
// sweep runs as the daemon runs it while BODY_SWEEP_SEARCHERS threads
// (default 3) ask the full-text index one search after another. Reported: the sweep's wall time, the bytes it wrote (write()
// calls and the storage layer's count), the largest write-ahead log seen, the
// longest hold of a connection by lane, the CPU the sweep used (its own
// thread, and the whole process with the searchers), and the searches'
// latency.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/body/dictionary.h"
#include "daemon/db/checks.h"
#include "daemon/db/db.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

std::string words(std::mt19937& rng, int n) {
    static const char* const kWords[] = {"alpha", "budget", "cobalt", "delta", "ember", "fjord", "garnet", "harbor",
                                         "indigo", "juniper", "kestrel", "lumen", "meadow", "nectar", "orbit", "pylon",
                                         "quartz", "raven", "saffron", "tundra", "umber", "vortex", "willow", "zephyr"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += (i % 12 == 0) ? '\n' : ' ';
        out += kWords[rng() % std::size(kWords)];
        out += std::to_string(rng() % 1000);
    }
    return out;
}

// write() bytes and storage-layer bytes of this process so far.
std::pair<long long, long long> io_written() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long v = 0, wchar = 0, wbytes = 0;
    while (in >> key >> v) {
        if (key == "wchar:") wchar = v;
        if (key == "write_bytes:") wbytes = v;
    }
    return {wchar, wbytes};
}

// CPU seconds of the calling thread, and of the whole process.
double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    const long rows = std::getenv("BODY_SWEEP_ROWS") ? std::atol(std::getenv("BODY_SWEEP_ROWS")) : 100000;
    const auto dir = std::filesystem::temp_directory_path() / ("tw-body-sweep-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = db::open_database(dir);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
        return 1;
    }
    auto db = *opened;
    std::mt19937 rng(11);
    const std::int64_t now = 1'800'000'000;
    const char* const apps[] = {"Mail", "Slack", "Editor", "Terminal"};
    const std::string chrome[] = {"Inbox\nSent\nDrafts\nArchive\nReply\nForward\n", "Channels\nThreads\nMentions\n",
                                  "File\nEdit\nView\nSelection\nGo\nRun\nHelp\n", "user@host:~$\n"};
    for (long done = 0; done < rows;) {
        const long batch = std::min(5000L, rows - done);
        auto w = db->write([&](db::Connection& c) -> Result<void> {
            auto tx = TW_TRY(db::Transaction::begin(c));
            auto st = TW_TRY(c.cached(
                "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
            for (long i = done; i < done + batch; ++i) {
                const std::size_t s = static_cast<std::size_t>(i) % 4;
                TW_TRY(st.reset());
                TW_TRY(st.bind_all("s" + std::to_string(i), chrome[s] + words(rng, 220),
                                   std::string(apps[s]), "Window " + std::to_string(i % 997), now - rows + i));
                TW_TRY(st.run());
            }
            return tx.commit();
        });
        if (!w) {
            std::fprintf(stderr, "seed failed: %s\n", w.error().to_string().c_str());
            return 1;
        }
        done += batch;
    }
    (void)db->write([](db::Connection& c) { return db::wal_checkpoint_truncate(c); });
    (void)db->take_lane_stats();
    const auto wal = std::filesystem::path(db->path().string() + "-wal");
    const auto db_size = std::filesystem::file_size(db->path());

    std::atomic<bool> stop{false};
    std::atomic<std::uintmax_t> wal_max{0};
    std::thread watch([&] {
        while (!stop) {
            std::error_code ec;
            const auto n = std::filesystem::file_size(wal, ec);
            if (!ec && n > wal_max) wal_max = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Searchers one after the other without a pause, as a busy daemon's
    // searches, captures and background jobs keep a reader in the log.
    const int searchers = std::getenv("BODY_SWEEP_SEARCHERS") ? std::atoi(std::getenv("BODY_SWEEP_SEARCHERS")) : 3;
    std::vector<std::vector<double>> search_ms(static_cast<std::size_t>(searchers));
    std::vector<std::thread> threads;
    for (int t = 0; t < searchers; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 r(static_cast<unsigned>(3 + t));
            while (!stop) {
                const std::string q = "quartz" + std::to_string(r() % 1000);
                const auto t0 = Clock::now();
                (void)db->read([&](db::Connection& c) -> Result<int> {
                    auto st = TW_TRY(c.cached("SELECT rowid FROM snapshots_fts WHERE snapshots_fts MATCH ?1 LIMIT 10"));
                    TW_TRY(st.bind_all(q));
                    int n = 0;
                    while (TW_TRY(st.step())) ++n;
                    return n;
                });
                search_ms[static_cast<std::size_t>(t)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        });

    body::BodyState state;
    const auto io0 = io_written();
    const double cpu0 = thread_cpu_s(), all0 = process_cpu_s();
    const auto t0 = Clock::now();
    // BODY_SWEEP_UNBOUNDED=1: the sweep as it was before its bounds (pages of
    // 500 rows whatever their size, no checkpoint of its own, every title of
    // a surface in one read), for the side-by-side figure.
    body::SweepLimits limits;
    if (std::getenv("BODY_SWEEP_UNBOUNDED")) {
        limits.page_bytes = std::numeric_limits<std::size_t>::max();
        limits.wal_bytes = std::numeric_limits<std::uintmax_t>::max();
        limits.title_batch = std::numeric_limits<std::int64_t>::max();
    }
    auto r = body::sweep(*db, state, dir / "identity.txt", now, limits);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = thread_cpu_s() - cpu0, all_cpu = process_cpu_s() - all0;
    const auto io1 = io_written();
    stop = true;
    watch.join();
    for (auto& t : threads) t.join();
    std::vector<double> all_ms;
    for (const auto& v : search_ms) all_ms.insert(all_ms.end(), v.begin(), v.end());
    if (!r) {
        std::fprintf(stderr, "sweep failed: %s\n", r.error().to_string().c_str());
        return 1;
    }
    const auto lanes = db->take_lane_stats();
    const double mb = 1024.0 * 1024.0;
    std::printf("rows %ld, store %.1f MB before the sweep\n", rows, static_cast<double>(db_size) / mb);
    std::printf("sweep: %.1f s, surfaces %zu fitted %zu rows %zu with body %zu, pages %zu, checkpoints %zu\n", wall,
                r->surfaces, r->fitted, r->rows, r->with_body, r->pages, r->checkpoints);
    std::printf("cpu: sweep thread %.1f s, whole process (searchers too) %.1f s\n", cpu, all_cpu);
    std::printf("written: %.1f MB by write(), %.1f MB to storage; largest WAL %.1f MB\n",
                static_cast<double>(io1.first - io0.first) / mb, static_cast<double>(io1.second - io0.second) / mb,
                static_cast<double>(wal_max.load()) / mb);
    const char* const names[] = {"write", "read", "scan"};
    for (std::size_t i = 0; i < lanes.size(); ++i)
        std::printf("lane %-5s calls %llu, longest hold %.1f ms, longest wait %.1f ms\n", names[i],
                    static_cast<unsigned long long>(lanes[i].calls), static_cast<double>(lanes[i].hold_max_us) / 1000.0,
                    static_cast<double>(lanes[i].wait_max_us) / 1000.0);
    std::printf("searches during the sweep (%d searchers): %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", searchers,
                all_ms.size(), pct(all_ms, 0.5), pct(all_ms, 0.99), pct(all_ms, 1.0));
    std::filesystem::remove_all(dir);
    return 0;
}
