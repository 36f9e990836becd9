// Dictation's costs, with the transcription stand-in in a process of its
// own (so only dictation's side is measured) and the test tone in place of
// the microphone:
//   Idle/cpu          CPU with dictation on and no press (the key poller), in % of one core
//   Recording/cpu     CPU while recording (capture, pump, link, poller) in % of one core,
//                     and each part's share by its threads (the socket is the link's thread)
//   ReleaseToField    key release to the text handed to the field, and the
//                     stand-in's completion to the text handed to the field (p50, p95)
//   HandsFree/memory  resident memory over a latched hands-free session; the
//                     retained recording (48 kB a second, by design) is counted apart
// DICTATION_BENCH_SECONDS sets the hands-free length (default 180, the
// whole session the latch allows; the figures at each minute are counters).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "gui/transcription/dictation.h"
#include "platform/sim/sim_desktop.h"
#include "testing/realtime_test_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::gui::transcription;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr tarnwick::platform::Key kLeftAlt = tarnwick::platform::Key::left_alt,
                                  kLeftControl = tarnwick::platform::Key::left_control;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

struct Rig {
    testing::RealtimeSimProcess sim;
    testing::TempDir dir;
    std::shared_ptr<platform::sim::SimDesktop> desk = std::make_shared<platform::sim::SimDesktop>();
    std::shared_ptr<DictationSwitch> sw = std::make_shared<DictationSwitch>();
    std::mutex mu;
    std::optional<Clock::time_point> completed_at, pasted_at;
    std::size_t pastes = 0;
    std::unique_ptr<Dictation> d;

    Rig() {
        DictationDeps x;
        x.emit = [](const std::string&, const nlohmann::json&) {};
        x.focus_target = [] {
            DictationTarget t;
            t.app = "Editor";
            t.role = "text";
            t.token = "tok";
            return Result<DictationTarget>(t);
        };
        x.is_text_entry = [](const DictationTarget&) { return true; };
        x.paste = [this](const std::string&, const std::string&) -> Result<void> {
            std::lock_guard lock(mu);
            pasted_at = Clock::now();
            ++pastes;
            return {};
        };
        const auto port = sim.port();
        x.link_deps = [this, port] {
            ws::LinkDeps l;
            l.test_port = [port] { return port; };
            l.gateway_base = [] { return std::string(); };
            l.emit = [this](const std::string& name, const nlohmann::json&) {
                if (name != "tarnwick:transcription-completed") return;
                std::lock_guard lock(mu);
                completed_at = Clock::now();
            };
            return l;
        };
        x.capture_options = [] {
            audio::CaptureOptions o;
            o.test_tone = true;
            return o;
        };
        x.queue_dir = [this] { return std::optional<std::filesystem::path>(dir.path() / "queue"); };
        x.input = desk->services().input;
        x.timing.hands_free_ceiling = 3600s;
        sw->set_enabled(true);
        d = std::make_unique<Dictation>(std::move(x), sw);
        d->start();
        const auto until = Clock::now() + 20s;
        while (d->status()["connected"] != true && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    bool ok() const { return sim.port() != 0 && d->status()["connected"] == true; }
    bool wait_recording() {
        const auto until = Clock::now() + 10s;
        while (!d->recording() && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return d->recording();
    }
    bool wait_pastes(std::size_t n, std::chrono::seconds within = 30s) {
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(mu);
                if (pastes >= n) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Holds the key with the latch chord, so the press records on its own.
    bool latch() {
        desk->user_key(kLeftAlt, true);
        if (!wait_recording()) return false;
        desk->user_key(kLeftControl, true);
        std::this_thread::sleep_for(60ms);
        desk->user_key(kLeftControl, false);
        desk->user_key(kLeftAlt, false);
        std::this_thread::sleep_for(200ms);
        return d->status()["hands_free"] == true;
    }
    void tap() {
        desk->user_key(kLeftAlt, true);
        std::this_thread::sleep_for(80ms);
        desk->user_key(kLeftAlt, false);
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The same program with dictation on and no press: the key poller and the
// idle link, the floor the recording adds to.
// Whether the rig's stand-in came up; the benchmark is skipped if not.
bool stand_in_up(Rig& r, benchmark::State& state) {
    if (r.ok()) return true;
    state.SkipWithError("the stand-in did not come up");
    return false;
}

// Nanoseconds on a CPU of each of this process's threads, by thread id,
// with the thread's name.
std::map<std::string, std::pair<std::string, double>> thread_cpu_ns() {
    std::map<std::string, std::pair<std::string, double>> out;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        double ns = 0;
        std::getline(std::ifstream(t.path() / "comm"), name);
        std::ifstream(t.path() / "schedstat") >> ns;
        out[t.path().filename().string()] = {name, ns};
    }
    return out;
}

// Which part of dictation a thread (by its name) belongs to.
std::string part_of(const std::string& thread) {
    if (thread.starts_with("dictation link")) return "socket";
    if (thread.starts_with("dictation audio")) return "pump";
    if (thread.starts_with("dictation level")) return "level";
    if (thread.starts_with("transcription-f")) return "key_poll";
    if (thread.starts_with("dictation")) return "other";
    return "capture";  // GStreamer's threads
}

// This process's CPU over a span of wall time, in percent of one core; with
// `parts`, each part's share too.
double cpu_pct_over(std::chrono::seconds span, std::map<std::string, double>* parts = nullptr) {
    const auto threads0 = thread_cpu_ns();
    const auto cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (parts)
        for (const auto& [tid, t] : thread_cpu_ns()) {
            const auto before = threads0.find(tid);
            const double ns = t.second - (before == threads0.end() ? 0.0 : before->second.second);
            (*parts)[part_of(t.first)] += 100.0 * ns / 1e9 / wall;
        }
    return 100.0 * (cpu_seconds() - cpu0) / wall;
}

void BM_IdleCpu(benchmark::State& state) {
    Rig r;
    if (!stand_in_up(r, state)) return;
    for (auto _ : state) {
        state.counters["cpu_pct_of_core"] = cpu_pct_over(10s);
    }
}
BENCHMARK(BM_IdleCpu)->Name("Idle/cpu")->Iterations(1)->Unit(benchmark::kSecond);

void BM_RecordingCpu(benchmark::State& state) {
    Rig r;
    if (!stand_in_up(r, state)) return;
    for (auto _ : state) {
        if (!r.latch()) {
            state.SkipWithError("the press did not latch");
            return;
        }
        std::map<std::string, double> parts;
        state.counters["cpu_pct_of_core"] = cpu_pct_over(10s, &parts);
        for (const auto& [part, pct] : parts) state.counters["cpu_pct_" + part] = pct;
        state.counters["cpu_pct_pump_and_socket"] = parts["pump"] + parts["socket"];
        r.tap();
        r.wait_pastes(1);
    }
}
BENCHMARK(BM_RecordingCpu)->Name("Recording/cpu")->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReleaseToField(benchmark::State& state) {
    Rig r;
    if (!stand_in_up(r, state)) return;
    std::vector<double> release_ms, completion_ms;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 20; ++i) {
            r.desk->user_key(kLeftAlt, true);
            if (!r.wait_recording()) break;
            std::this_thread::sleep_for(700ms);
            const auto released = Clock::now();
            r.desk->user_key(kLeftAlt, false);
            if (!r.wait_pastes(i + 1)) break;
            std::lock_guard lock(r.mu);
            release_ms.push_back(std::chrono::duration<double, std::milli>(*r.pasted_at - released).count());
            completion_ms.push_back(std::chrono::duration<double, std::milli>(*r.pasted_at - *r.completed_at).count());
            std::this_thread::sleep_for(100ms);
        }
    }
    state.counters["presses"] = static_cast<double>(release_ms.size());
    state.counters["release_to_field_p50_ms"] = percentile(release_ms, 0.5);
    state.counters["release_to_field_p95_ms"] = percentile(release_ms, 0.95);
    state.counters["completion_to_field_p50_ms"] = percentile(completion_ms, 0.5);
    state.counters["completion_to_field_p95_ms"] = percentile(completion_ms, 0.95);
}
BENCHMARK(BM_ReleaseToField)->Name("ReleaseToField")->Iterations(1)->Unit(benchmark::kSecond);

void BM_HandsFreeMemory(benchmark::State& state) {
    const char* env = std::getenv("DICTATION_BENCH_SECONDS");
    const int seconds = env ? std::max(10, std::atoi(env)) : 180;
    Rig r;
    if (!stand_in_up(r, state)) return;
    for (auto _ : state) {
        if (!r.latch()) {
            state.SkipWithError("the press did not latch");
            return;
        }
        // RSS less the retained recording (2 bytes a sample, 24,000 a second).
        const auto t0 = Clock::now();
        std::vector<double> other;
        double first_raw = rss_mb(), last_raw = first_raw;
        for (int s = 0; s <= seconds; s += 5) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            last_raw = rss_mb();
            other.push_back(last_raw - elapsed * 48000.0 / 1048576.0);
            std::fprintf(stderr, "t=%3.0fs rss=%.1f MB without recording=%.1f MB\n", elapsed, last_raw, other.back());
            // The figures at each whole minute, for a session of several.
            if (s > 0 && s % 60 == 0) {
                const std::string at = "rss_" + std::to_string(s / 60) + "min_";
                state.counters[at + "mb"] = last_raw;
                state.counters[at + "less_recording_mb"] = other.back();
            }
            if (s < seconds) std::this_thread::sleep_for(5s);
        }
        r.tap();
        r.wait_pastes(1, 60s);
        state.counters["rss_start_mb"] = first_raw;
        state.counters["rss_end_mb"] = last_raw;
        state.counters["rss_less_recording_start_mb"] = other.front();
        state.counters["rss_less_recording_end_mb"] = other.back();
        state.counters["seconds"] = seconds;
    }
}
BENCHMARK(BM_HandsFreeMemory)->Name("HandsFree/memory")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
