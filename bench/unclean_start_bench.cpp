// What a start costs on a big store, measured on the real daemon:
//  - after an unclean exit (no clean-shutdown record, so the whole file is
//    checked before "ok"): the time from the daemon's start to /health "ok",
//    side by side in one run with the integrity check alone (the same
//    PRAGMA quick_check on a connection of its own to the same file, as the
//    daemon's start runs it), rounds alternated; and the daemon's own account
//    of its start (open_ms, migrate_ms, index_ms, total_ms from its log);
//  - the first start on a store this daemon has not seen (rows written by
//    another program, as after an import or an upgrade): the bytes the
//    daemon writes to disk until its body sweep is done, against the store's
//    size.
// The store is the generated corpus of search_e2e_bench (seed 17), kept in
// <bench data>/e2e-<n>/ (TARNWICK_BENCH_DATA names the folder; default
// build/bench-data) and made here when missing; a copy of it as it was
// before any daemon saw its rows is kept in <bench data>/pristine-<n>/ for
// the first-start part.
//
// Run by hand: build/bench/unclean_start_bench [snapshots=100000] [rounds=3]
// FIRST_START=0 skips the first-start part; FIRST_START_ONLY=1 runs it alone,
// on a store made in its own folder when no pristine copy is kept (so a big
// store exists once on the disk, not twice); FIRST_START_KEEP=1 keeps the
// swept store of the first start (for bench/body_sweep_floors.py and
// bench/body_rebuild_probe.py). COLD=1 pushes the store out of
// memory before each side. TARNWICK_BENCH_DAEMON=a:b times other daemon
// binaries in turn with the check, and makes the first start with each in
// turn, on copies of one pristine store.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/corpus_store.h"
#include "testing/daemon_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tarnwick;

namespace {

constexpr std::uint64_t kSeed = 17;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

fs::path bench_data() {
    if (const char* dir = std::getenv("TARNWICK_BENCH_DATA")) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data";
}

fs::path own_daemon() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" / "tarnwick_d"; }

// TARNWICK_BENCH_DAEMON names the daemon binaries to time, separated by ':'
// (an older build beside this one); by default this build's.
std::vector<fs::path> daemon_paths() {
    std::vector<fs::path> out;
    if (const char* p = std::getenv("TARNWICK_BENCH_DAEMON")) {
        std::string_view rest = p;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (colon != 0) out.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (out.empty()) out.push_back(own_daemon());
    return out;
}

// COLD=1: the store is pushed out of memory before each side, as after a
// power cut or a restart of the machine (only this file's pages, with
// POSIX_FADV_DONTNEED; nothing else on the machine is touched).
bool cold() {
    const char* c = std::getenv("COLD");
    return c && std::string_view(c) == "1";
}

void push_out_of_memory(const fs::path& db_file) {
    for (const auto& f : {db_file, fs::path(db_file.string() + "-wal")}) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

fs::path db_of(const fs::path& home) { return home / ".local" / "share" / "tarnwick" / "tarnwick.db"; }

std::string load_text() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Started {
    std::unique_ptr<testing::DaemonProcess> process;
    double to_ok_ms = 0;
};

// Starts the daemon on `home` (info log, so its start line is written) and
// waits for /health "ok", polling every millisecond.
std::optional<Started> start(const fs::path& home, const fs::path& daemon = own_daemon()) {
    fs::remove(home / ".tarnwick" / "effective-port");
    Started s;
    const auto t0 = Clock::now();
    s.process = std::make_unique<testing::DaemonProcess>(
        daemon, home, std::vector<std::string>{},
        std::map<std::string, std::string>{{"TARNWICK_LOG", "info"}, {"TARNWICK_MCP_PORT", "0"}});
    while (ms_since(t0) < 600'000) {
        if (!s.process->running()) break;
        std::ifstream f(home / ".tarnwick" / "effective-port");
        std::string text((std::istreambuf_iterator<char>(f)), {});
        if (!text.empty() && text.back() == '\n') {
            auto h = testing::health(static_cast<std::uint16_t>(std::stoi(text)));
            if (h && h->value("status", "") == "ok") {
                s.to_ok_ms = ms_since(t0);
                return s;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    std::fprintf(stderr, "the daemon did not reach ok:\n%s\n", s.process->err().c_str());
    return std::nullopt;
}

// The daemon's account of its start, the line it logs just after "ok" is
// served: "open_ms=... total_ms=..."; waits up to 10 s for it.
std::string start_line(testing::DaemonProcess& d) {
    const auto t0 = Clock::now();
    while (ms_since(t0) < 10'000) {
        const std::string log = d.out() + d.err();
        if (auto at = log.find("open_ms="); at != std::string::npos) return log.substr(at, log.find('\n', at) - at);
        std::this_thread::sleep_for(5ms);
    }
    return "no start line";
}

// The integrity check alone: a connection of its own (SQLite's defaults, as
// the daemon's checking connection has them) and the same pragma.
double check_alone_ms(const fs::path& db_file) {
    sqlite3* db = nullptr;
    const auto t0 = Clock::now();
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    std::string verdict;
    if (sqlite3_step(st) == SQLITE_ROW) verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    const double ms = ms_since(t0);
    if (verdict != "ok") std::fprintf(stderr, "quick_check said: %s\n", verdict.c_str());
    return ms;
}

// Bytes a process has written so far: what its write calls handed the
// kernel (wchar, its logs included), and what the kernel counted as sent to
// storage (write_bytes, counted when a page of the page cache turns dirty,
// so a page dirtied again after its write-back counts again).
struct Written {
    long long calls = 0;
    long long storage = 0;
};
Written written_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long v = 0;
    Written w{-1, -1};
    while (in >> key >> v) {
        if (key == "wchar:") w.calls = v;
        if (key == "write_bytes:") w.storage = v;
    }
    return w;
}

// Whether the process has ended but was not yet waited for.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// The store as another program leaves it, in `home`: this build's schema
// from a start on an empty folder, then the generated rows written beside
// the daemon.
bool generate_store(const fs::path& home, std::size_t n) {
    fs::create_directories(home);
    {
        auto first = start(home);
        if (!first) return false;
        first->process->signal(SIGTERM);
        first->process->wait(2min);
    }
    auto written = testing::write_generated_snapshots(db_of(home), kSeed, n, [n](std::size_t done) {
        std::fprintf(stderr, "\r%zu / %zu snapshots", done, n);
    });
    std::fprintf(stderr, "\n");
    if (!written) {
        std::fprintf(stderr, "could not write the corpus: %s\n", written.error().to_string().c_str());
        return false;
    }
    return true;
}

bool make_store(const fs::path& home, std::size_t n) {
    fs::remove_all(home);
    if (!generate_store(home, n)) return false;
    const fs::path pristine = bench_data() / ("pristine-" + std::to_string(n));
    fs::create_directories(pristine);
    fs::copy_file(db_of(home), pristine / "tarnwick.db", fs::copy_options::overwrite_existing);
    std::ofstream(home / "snapshots.done") << n;
    return true;
}

// The first start on the pristine copy: bytes written until the body sweep
// reports that it is done (or `patience` passes).
void first_start(std::size_t n, bool make_in_place, const fs::path& daemon) {
    const fs::path pristine = bench_data() / ("pristine-" + std::to_string(n)) / "tarnwick.db";
    const fs::path home = bench_data() / ("first-start-" + std::to_string(n));
    fs::remove_all(home);
    if (fs::exists(pristine)) {
        fs::create_directories(db_of(home).parent_path());
        fs::copy_file(pristine, db_of(home));
    } else if (!make_in_place) {
        std::printf("first start: no copy of the store before its first start at %s\n", pristine.c_str());
        return;
    } else {
        if (!generate_store(home, n)) {
            fs::remove_all(home);
            return;
        }
        ::sync();
    }
    const double store_mb = static_cast<double>(fs::file_size(db_of(home))) / 1e6;
    std::printf("first start on the store as another program left it (%.0f MB), %s, load %s\n", store_mb,
                daemon.c_str(), load_text().c_str());
    const auto t_start = Clock::now();
    auto d = start(home, daemon);
    if (!d) return;
    const auto t0 = Clock::now();
    const pid_t pid = d->process->pid();
    Written written;
    auto note = [&] {
        const Written w = written_bytes(pid);
        written.calls = std::max(written.calls, w.calls);
        written.storage = std::max(written.storage, w.storage);
    };
    double wal_peak_mb = 0;
    bool done = false;
    while (ms_since(t0) < 3'600'000 && d->process->running()) {
        note();
        std::error_code ec;
        const auto wal = fs::file_size(db_of(home).string() + "-wal", ec);
        if (!ec) wal_peak_mb = std::max(wal_peak_mb, static_cast<double>(wal) / 1e6);
        if (d->process->err().find("body sweep complete") != std::string::npos ||
            d->process->out().find("body sweep complete") != std::string::npos) {
            done = true;
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    // The sweep's last page and the stop's checkpoint belong to the start:
    // the count is read until the process has ended (an ended process not
    // yet waited for still shows its count).
    d->process->signal(SIGTERM);
    const auto stop_at = Clock::now();
    while (!ended(pid) && ms_since(stop_at) < 300'000) {
        note();
        std::this_thread::sleep_for(20ms);
    }
    note();
    d->process->wait(5min);
    // Which way the sweep went, in the daemon's own words.
    std::string way = "in place";
    for (const std::string& text : {d->process->err(), d->process->out()})
        if (const auto at = text.find("body sweep wrote the store as a new file"); at != std::string::npos)
            way = text.substr(at + 27, text.find('\n', at) - at - 27);
    std::printf("  to ok %.0f ms; body sweep %s %.0f s after the start (%s); largest log %.0f MB\n", d->to_ok_ms,
                done ? "done" : "NOT done", ms_since(t_start) / 1000, way.c_str(), wal_peak_mb);
    std::printf("  written until the stop: %.0f MB by write calls = %.2f x the store, %.0f MB counted to storage = "
                "%.2f x (file now %.0f MB); load %s\n",
                static_cast<double>(written.calls) / 1e6, static_cast<double>(written.calls) / 1e6 / store_mb,
                static_cast<double>(written.storage) / 1e6, static_cast<double>(written.storage) / 1e6 / store_mb,
                static_cast<double>(fs::file_size(db_of(home))) / 1e6, load_text().c_str());
    if (const char* k = std::getenv("FIRST_START_KEEP"); k && std::string_view(k) == "1")
        std::printf("  the swept store is kept at %s\n", db_of(home).c_str());
    else
        fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // With several daemons, each first start is on a copy of the same
    // pristine store, kept (or made) for them all.
    if (const char* f = std::getenv("FIRST_START_ONLY"); f && std::string_view(f) == "1") {
        const auto daemons = daemon_paths();
        const fs::path pristine = bench_data() / ("pristine-" + std::to_string(n));
        if (daemons.size() > 1 && !fs::exists(pristine / "tarnwick.db")) {
            const fs::path made = bench_data() / ("made-" + std::to_string(n));
            fs::remove_all(made);
            if (!generate_store(made, n)) return 1;
            fs::create_directories(pristine);
            fs::rename(db_of(made), pristine / "tarnwick.db");
            fs::remove_all(made);
        }
        for (const auto& d : daemons) first_start(n, true, d);
        return 0;
    }
    const fs::path home = bench_data() / ("e2e-" + std::to_string(n));
    if (!fs::exists(home / "snapshots.done") && !make_store(home, n)) return 1;
    const fs::path db_file = db_of(home);
    std::printf("store: %zu snapshots, %.0f MB\n", n, static_cast<double>(fs::file_size(db_file)) / 1e6);

    // A clean start and stop first: the store is at this build's schema and
    // in the page cache for both sides alike.
    if (auto d = start(home)) {
        d->process->signal(SIGTERM);
        d->process->wait(5min);
    }
    const auto daemons = daemon_paths();
    const std::size_t sides = daemons.size() + 1;
    std::vector<std::vector<double>> times(sides);
    for (int r = 0; r < rounds; ++r) {
        // The sides take turns: each round starts one later than the last.
        for (std::size_t k = 0; k < sides; ++k) {
            const std::size_t side = (k + static_cast<std::size_t>(r)) % sides;
            if (cold()) push_out_of_memory(db_file);
            if (side == 0) {
                const double ms = check_alone_ms(db_file);
                times[0].push_back(ms);
                std::printf("  round %d  check alone    %8.0f ms  (load %s)\n", r + 1, ms, load_text().c_str());
                continue;
            }
            fs::remove(db_file.parent_path() / ".db-clean");
            auto d = start(home, daemons[side - 1]);
            if (!d) return 1;
            times[side].push_back(d->to_ok_ms);
            const std::string line = start_line(*d->process);
            // The exit that is not clean: the next start checks again.
            d->process->signal(SIGKILL);
            d->process->wait();
            std::printf("  round %d  unclean start  %8.0f ms to ok  %s [%s]  (load %s)\n", r + 1, d->to_ok_ms,
                        daemons[side - 1].c_str(), line.c_str(), load_text().c_str());
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double c = median(times[0]);
    std::printf("%s store, median: check alone %.0f ms\n", cold() ? "cold" : "warm", c);
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        const double s = median(times[i + 1]);
        std::printf("  unclean start to ok %.0f ms: %.2f x the check  (%s)\n", s, s / c, daemons[i].c_str());
    }
    // Leave the store with a clean record for the other benches.
    if (auto d = start(home)) {
        d->process->signal(SIGTERM);
        d->process->wait(5min);
    }
    if (const char* f = std::getenv("FIRST_START"); !f || std::string_view(f) != "0")
        for (const auto& d : daemons) first_start(n, false, d);
    return 0;
}
