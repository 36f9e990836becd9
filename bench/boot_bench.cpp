// Boot-to-"ok": how long the real daemon takes from its start until /health
// answers "ok", on an empty database and on one holding 100,000 snapshots.
// Run by hand: build/bench/boot_bench
#include <signal.h>
#include <sqlite3.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path daemon_path() {
    // build/bench/boot_bench -> build/daemon/tarnwick_d
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" / "tarnwick_d";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t start_daemon(const fs::path& home) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::string h = "HOME=" + home.string();
        char* envp[] = {h.data(), const_cast<char*>("TARNWICK_E2E=1"), const_cast<char*>("TARNWICK_MCP_PORT=0"),
                        const_cast<char*>("TARNWICK_LOG=warn"), nullptr};
        auto exe = daemon_path().string();
        char* argv[] = {exe.data(), nullptr};
        ::execve(exe.c_str(), argv, envp);
        ::_exit(127);
    }
    return pid;
}

bool health_ok(std::uint16_t port) {
    auto h = tarnwick::testing::health(port);
    return h && h->value("status", "") == "ok";
}

// Starts the daemon, waits for "ok", stops it in order; returns the time to
// "ok".
std::optional<std::chrono::nanoseconds> boot_once(const fs::path& home) {
    fs::remove(home / ".tarnwick" / "effective-port");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start_daemon(home);
    std::optional<std::chrono::nanoseconds> took;
    auto deadline = t0 + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = slurp(home / ".tarnwick" / "effective-port");
        if (!text.empty() && text.back() == '\n' && health_ok(static_cast<std::uint16_t>(std::stoi(text)))) {
            took = std::chrono::steady_clock::now() - t0;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return took;
}

void fill_snapshots(const fs::path& db_file, int n) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, domain, captured_at, "
                       "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                       -1, &st, nullptr);
    for (int i = 0; i < n; ++i) {
        auto id = fmt::format("{:064x}", i);
        auto content = fmt::format("Meeting notes {} about the quarterly plan, budget review and hiring; "
                                   "follow up with the design team on item {} before Friday.",
                                   i, i % 97);
        auto app = fmt::format("app{}", i % 20);
        auto title = fmt::format("Document {}", i % 500);
        auto url = fmt::format("https://example{}.com/page/{}", i % 50, i);
        auto domain = fmt::format("example{}.com", i % 50);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, app.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, domain.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 7, 1'760'000'000 + i * 30);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void run(benchmark::State& state, int snapshots) {
    tarnwick::testing::TempDir home;
    // A first start creates the settings and the schema; the fixture rows go
    // in while the daemon is stopped.
    if (!boot_once(home.path())) {
        state.SkipWithError("the daemon never answered ok");
        return;
    }
    if (snapshots > 0) fill_snapshots(home.path() / ".local" / "share" / "tarnwick" / "tarnwick.db", snapshots);
    for (auto _ : state) {
        auto took = boot_once(home.path());
        if (!took) {
            state.SkipWithError("the daemon never answered ok");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
}

void BM_BootToOk_EmptyDatabase(benchmark::State& state) { run(state, 0); }
void BM_BootToOk_100kSnapshots(benchmark::State& state) { run(state, 100'000); }

void BM_BootToOk_FreshInstall(benchmark::State& state) {
    for (auto _ : state) {
        tarnwick::testing::TempDir home;
        auto took = boot_once(home.path());
        if (!took) {
            state.SkipWithError("the daemon never answered ok");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
}

}  // namespace

BENCHMARK(BM_BootToOk_FreshInstall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BootToOk_EmptyDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BootToOk_100kSnapshots)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
