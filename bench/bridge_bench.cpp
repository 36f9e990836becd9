// The bridge's own share of a request: answering tools/list, and one tool
// call forwarded to a daemon on loopback (fake daemon, so the number is the
// bridge's and libcurl's overhead, not the daemon's work).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/daemon_address.h"
#include "bridge/daemon_client.h"
#include "bridge/methods.h"
#include "bridge/usage.h"
#include "testing/fake_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::bridge;
using nlohmann::json;

struct Setup {
    fs::path dir = fs::temp_directory_path() / ("tw-bridge-bench-" + std::to_string(::getpid()));
    tarnwick::testing::FakeDaemon daemon{"tok"};
    std::shared_ptr<DaemonClient> client;
    std::unique_ptr<UsageReporter> usage;
    std::unique_ptr<MethodHandler> handler;
    Setup() {
        fs::create_directories(dir);
        std::ofstream(dir / "effective-port") << daemon.port() << "\n";
        daemon.on("/search", tarnwick::testing::DaemonReply{200, R"({"results":[{"snapshot_id":"a","app":"code"}]})"});
        client = std::make_shared<DaemonClient>(dir / "api-token", std::string("tok"));
        usage = std::make_unique<UsageReporter>(client, dir / "session.json", std::nullopt);
        handler = std::make_unique<MethodHandler>(client, *usage, std::nullopt);
    }
    ~Setup() { fs::remove_all(dir); }
};

void BM_ToolsList(benchmark::State& state) {
    Setup s;
    const json req = {{"id", 1}, {"method", "tools/list"}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = s.handler->handle_message(req)->dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsList);

void BM_ToolCallOverLoopback(benchmark::State& state) {
    Setup s;
    const json req = {{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "search_memory"}, {"arguments", {{"query", "x"}}}}}};
    for (auto _ : state) {
        auto out = s.handler->handle_message(req);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ToolCallOverLoopback)->Unit(benchmark::kMicrosecond);

void BM_HealthCheck(benchmark::State& state) {
    Setup s;
    for (auto _ : state) benchmark::DoNotOptimize(s.client->is_ready());
}
BENCHMARK(BM_HealthCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
