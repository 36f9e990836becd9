// The capture's own cost on simulated windows of 1k, 5k and 20k elements:
// one read of the window (cached walk, focus and address), one
// process_frame into a real database, and one whole loop cycle (read,
// redaction, filters, processing, time tracking). At five cycles a second,
// CPU share of one core = 5 x the cycle time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/capture/loop.h"
#include "daemon/capture/process.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/windows.h"
#include "daemon/db/db.h"
#include "daemon/runtime/state.h"
#include "platform/sim/sim_desktop.h"
#include "testing/corpus.h"
#include "testing/sim_scene.h"

namespace {

using namespace tarnwick;
using nlohmann::json;

std::shared_ptr<platform::sim::SimDesktop> desktop(int elements) {
    // Element texts of realistic prose (the corpus the search and boot
    // benchmarks store), not one repeated sentence.
    testing::EnglishText words(17);
    json rows = json::array();
    int per_group = 50;
    for (int g = 0; g * per_group < elements; ++g) {
        json kids = json::array();
        for (int i = 0; i < per_group && g * per_group + i < elements; ++i) {
            int n = g * per_group + i;
            kids.push_back({{"id", "e" + std::to_string(n)},
                            {"role", n % 7 == 0 ? "entry" : "label"},
                            {"name", words.prose(4 + static_cast<std::size_t>(n % 9))}});
            if (n % 7 == 0) kids.back()["value"] = words.prose(3);
        }
        rows.push_back({{"id", "g" + std::to_string(g)}, {"role", "section"}, {"name", ""}, {"children", kids}});
    }
    const json scene = testing::browser_document_scene("Plan", "https://docs.example/plan", std::move(rows));
    auto d = platform::sim::SimDesktop::load_json(scene);
    if (!d) throw std::runtime_error(d.error().to_string());
    return *d;
}

std::filesystem::path temp_dir() {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() / ("tw-capture-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    return p;
}

void BM_ReadFrame(benchmark::State& state) {
    auto desk = desktop(static_cast<int>(state.range(0)));
    auto services = desk->services();
    size_t bytes = 0;
    for (auto _ : state) {
        auto f = capture::read_frame(services);
        bytes = f->content.size();
        benchmark::DoNotOptimize(f);
    }
    state.counters["content_bytes"] = static_cast<double>(bytes);
}

void BM_ProcessFrame(benchmark::State& state) {
    auto desk = desktop(static_cast<int>(state.range(0)));
    auto frame = *capture::read_frame(desk->services());
    auto dir = temp_dir();
    auto db = *db::open_database(dir);
    capture::Coalescer co(std::chrono::seconds(300));
    capture::ProcessOptions opts;
    auto now = std::chrono::steady_clock::now();
    int i = 0;
    for (auto _ : state) {
        // Extensions of one snapshot, one second apart, with a changing line.
        auto f = frame;
        f.content += "\nline " + std::to_string(i);
        f.captured_at += std::chrono::seconds(i);
        auto r = capture::process_frame(*db, co, std::move(f), opts, now + std::chrono::seconds(i));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        ++i;
    }
    db.reset();
    std::filesystem::remove_all(dir);
}

// What a capture loop of the benchmarks needs besides its source: a fresh
// database in `dir`, the shared state and the foreground tracker on a
// manual clock.
capture::LoopDeps bench_loop_deps(const std::filesystem::path& dir, std::shared_ptr<ManualClock> clock) {
    capture::LoopDeps deps;
    deps.db = *db::open_database(dir);
    deps.state = state::AppState::restore(state::StateSettings{}, clock);
    deps.tracker = capture::ForegroundTracker::create();
    deps.clock = std::move(clock);
    return deps;
}

void BM_LoopCycle(benchmark::State& state) {
    auto desk = desktop(static_cast<int>(state.range(0)));
    auto dir = temp_dir();
    auto clock = std::make_shared<ManualClock>();
    capture::LoopDeps deps = bench_loop_deps(dir, clock);
    deps.source = std::make_shared<capture::PlatformSource>(desk->services());
    capture::CaptureLoop loop(deps);
    for (auto _ : state) {
        clock->advance(std::chrono::milliseconds(200));
        desk->advance(200);
        desk->set_idle(10);
        benchmark::DoNotOptimize(loop.cycle());
    }
    deps.db.reset();
    std::filesystem::remove_all(dir);
}

// The desktop's foreground and idle time, but a frame read once: the cycle
// then costs only what the capture does with the frame. With `typing`, each
// read gains a new last line, as while the user writes in the window.
class ReplaySource final : public capture::CaptureSource {
public:
    ReplaySource(platform::Services s, bool typing)
        : live_(std::move(s)), frame_(*live_.read_frame()), typing_(typing) {}
    std::optional<std::int64_t> foreground_window() override { return live_.foreground_window(); }
    std::optional<double> idle_seconds() override { return live_.idle_seconds(); }
    Result<capture::CaptureFrame> read_frame() override {
        auto f = frame_;
        if (typing_) f.content += "\nnote " + std::to_string(++reads_);
        return f;
    }

private:
    capture::PlatformSource live_;
    capture::CaptureFrame frame_;
    bool typing_;
    int reads_ = 0;
};

void BM_LoopCycleWithoutRead(benchmark::State& state) {
    auto desk = desktop(static_cast<int>(state.range(0)));
    auto dir = temp_dir();
    auto clock = std::make_shared<ManualClock>();
    capture::LoopDeps deps = bench_loop_deps(dir, clock);
    deps.source = std::make_shared<ReplaySource>(desk->services(), state.range(1) != 0);
    // As the daemon runs it: readings that change nothing are held until the
    // flush interval (third argument 0: each committed, as before).
    if (state.range(2) != 0) deps.sightings = std::make_shared<capture::Sightings>(std::chrono::milliseconds(5000));
    const std::filesystem::path wal = deps.db->path().string() + "-wal";
    std::error_code ec;
    capture::CaptureLoop loop(deps);
    for (auto _ : state) {
        clock->advance(std::chrono::milliseconds(200));
        desk->advance(200);
        desk->set_idle(10);
        benchmark::DoNotOptimize(loop.cycle());
    }
    // The write-ahead log only grows between checkpoints: its size over the
    // cycles is what the cycles wrote.
    const double wal_bytes = static_cast<double>(std::filesystem::file_size(wal, ec));
    state.counters["bytes_written_per_hour"] = ec ? 0.0 : wal_bytes / static_cast<double>(state.iterations()) * 5 * 3600;
    // CPU seconds per cycle x 5 cycles per second.
    state.counters["core_share_at_5_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / 5.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    deps.db.reset();
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ReadFrame)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessFrame)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopCycle)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
// Second argument 1: the window's text changes on every read. Third
// argument 1: unchanged readings are held as the daemon holds them.
BENCHMARK(BM_LoopCycleWithoutRead)
    ->ArgsProduct({{1000, 5000, 20000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
