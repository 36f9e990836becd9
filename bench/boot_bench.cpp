// Boot-to-"ok": how long the real daemon takes from its start until /health
// answers "ok", on an empty database and on a store of generated snapshots
// (testing/corpus.h: English prose, median 280 words, 13 applications, 225
// domains) after a clean stop (the integrity check deferred) and after an
// unclean exit (checked before "ok"), with the daemon's resident memory
// (total, anonymous, file-backed) at "ok" and 30 s later.
// Run by hand: build/bench/boot_bench
// TARNWICK_BENCH_SNAPSHOTS sets the store's size (default 100000).
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "testing/corpus_store.h"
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

struct Boot {
    std::chrono::nanoseconds to_ok{};
    tarnwick::testing::ProcessMemory at_ok, later;
};

// Starts the daemon, waits for "ok", reads its memory then and `linger`
// later, stops it in order.
std::optional<Boot> boot_once(const fs::path& home, std::chrono::seconds linger = 0s) {
    fs::remove(home / ".tarnwick" / "effective-port");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start_daemon(home);
    std::optional<Boot> boot;
    auto deadline = t0 + 600s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = slurp(home / ".tarnwick" / "effective-port");
        if (!text.empty() && text.back() == '\n' && health_ok(static_cast<std::uint16_t>(std::stoi(text)))) {
            boot = Boot{std::chrono::steady_clock::now() - t0, tarnwick::testing::process_memory(pid), {}};
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (boot && linger > 0s) {
        std::this_thread::sleep_for(linger);
        boot->later = tarnwick::testing::process_memory(pid);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return boot;
}

fs::path database_of(const fs::path& home) { return home / ".local" / "share" / "tarnwick" / "tarnwick.db"; }

std::size_t store_size() {
    if (const char* n = std::getenv("TARNWICK_BENCH_SNAPSHOTS")) return static_cast<std::size_t>(std::stoull(n));
    return 100'000;
}

// A home whose database holds `snapshots` generated snapshots; made once per
// size and shared by the benchmarks of this run.
const fs::path* store_home(std::size_t snapshots) {
    static std::map<std::size_t, std::unique_ptr<tarnwick::testing::TempDir>> homes;
    auto& home = homes[snapshots];
    if (home) return &home->path();
    home = std::make_unique<tarnwick::testing::TempDir>();
    // A first start creates the settings and the schema; the rows go in while
    // the daemon is stopped, and a second start brings them under the schema
    // of this build.
    if (!boot_once(home->path())) return nullptr;
    if (snapshots > 0) {
        auto written = tarnwick::testing::write_generated_snapshots(database_of(home->path()), 17, snapshots);
        if (!written) {
            std::fprintf(stderr, "could not write the corpus: %s\n", written.error().to_string().c_str());
            return nullptr;
        }
        if (!boot_once(home->path())) return nullptr;
    }
    return &home->path();
}

// `unclean`: the previous run left no clean-shutdown record (as after a crash
// or a power cut), so the whole file is checked before "ok".
void run(benchmark::State& state, std::size_t snapshots, bool unclean) {
    const fs::path* home = store_home(snapshots);
    if (!home) {
        state.SkipWithError("the daemon never answered ok");
        return;
    }
    std::optional<Boot> last;
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        ++done;
        if (unclean) fs::remove(database_of(*home).parent_path() / ".db-clean");
        last = boot_once(*home, done == state.max_iterations ? 30s : 0s);
        if (!last) {
            state.SkipWithError("the daemon never answered ok");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(last->to_ok).count());
    }
    // The memory of the last run, at "ok" and 30 s later.
    state.counters["rss_ok_MB"] = last->at_ok.rss;
    state.counters["anon_ok_MB"] = last->at_ok.anon;
    state.counters["file_ok_MB"] = last->at_ok.file;
    state.counters["rss_30s_MB"] = last->later.rss;
    state.counters["anon_30s_MB"] = last->later.anon;
    state.counters["file_30s_MB"] = last->later.file;
    state.counters["snapshots"] = static_cast<double>(snapshots);
}

void BM_BootToOk_EmptyDatabase(benchmark::State& state) { run(state, 0, false); }
void BM_BootToOk_Store(benchmark::State& state) { run(state, store_size(), false); }
void BM_BootToOk_StoreAfterUncleanExit(benchmark::State& state) { run(state, store_size(), true); }

void BM_BootToOk_FreshInstall(benchmark::State& state) {
    for (auto _ : state) {
        tarnwick::testing::TempDir home;
        auto boot = boot_once(home.path());
        if (!boot) {
            state.SkipWithError("the daemon never answered ok");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(boot->to_ok).count());
    }
}

}  // namespace

BENCHMARK(BM_BootToOk_FreshInstall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BootToOk_EmptyDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BootToOk_Store)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BootToOk_StoreAfterUncleanExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
