// The inline rewrite's own time in the desktop program, beyond the daemon's
// field read and the model: from the key press to the request handed to the
// model side (settings, read hand-over, clean-up, slice choice, commands,
// binding), and from the model's answer to the delivery call, for fields of
// 2 KB and 50 KB; and the modifier-key poller's CPU at rest on a real X
// server (a private Xvfb session), as a share of one core.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "gui/inline/modifier_poll.h"
#include "gui/inline/rewrite_session.h"
#include "platform/linux/backend.h"
#include "testing/desktop_session.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::gui::inline_rewrite;
namespace client = tarnwick::gui::client;
using Clock = std::chrono::steady_clock;

std::string field_text(std::size_t bytes) {
    std::string v;
    for (int i = 0; v.size() < bytes; ++i)
        v += "Paragraph " + std::to_string(i) + ": we could meet on Monday at ten, if that works for the team.\n\n";
    v.resize(bytes);
    return v;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_SessionOwnTime(benchmark::State& state) {
    const auto text = field_text(static_cast<std::size_t>(state.range(0)));
    Workers workers("bench");
    Clock::time_point pressed, requested, answered, delivered;
    SessionServices s;
    s.wait_daemon_ready = [](std::chrono::milliseconds) {};
    s.read_field = [&](bool, bool) -> client::ClientResult<client::InlineRead> {
        client::InlineRead r;
        r.field.app = "tarnwick_gtk_probe";
        r.field.role = "TextArea";
        r.field.pid = 4000;
        r.field.value = text;
        r.field.selection_offset = static_cast<std::int64_t>(text.size() / 2);
        r.field.selection_length = 0;
        r.target_id = 1;
        return r;
    };
    s.has_model = [] { return true; };
    s.rewrite = [&](ModelCall& c) -> Result<std::string> {
        requested = Clock::now();
        std::string out = "Rewritten: " + c.input;
        answered = Clock::now();
        return out;
    };
    s.deliver = [&](ModelCall&, const std::string&) -> Result<Delivered> {
        delivered = Clock::now();
        return Delivered{"ax_replace", std::nullopt, delivered};
    };
    RewriteSessions sessions(std::move(s), workers);
    std::vector<double> to_request, to_delivery;
    for (auto _ : state) {
        auto slot = sessions.acquire();
        pressed = Clock::now();
        (void)sessions.run_session("right_shift", std::move(*slot));
        to_request.push_back(std::chrono::duration<double, std::milli>(requested - pressed).count());
        to_delivery.push_back(std::chrono::duration<double, std::milli>(delivered - answered).count());
    }
    state.counters["press_to_request_p50_ms"] = percentile(to_request, 0.50);
    state.counters["press_to_request_p95_ms"] = percentile(to_request, 0.95);
    state.counters["answer_to_delivery_p50_ms"] = percentile(to_delivery, 0.50);
    state.counters["answer_to_delivery_p95_ms"] = percentile(to_delivery, 0.95);
}
BENCHMARK(BM_SessionOwnTime)->Arg(2 * 1024)->Arg(50 * 1024)->Unit(benchmark::kMillisecond)->Iterations(200);

double thread_cpu_seconds(pthread_t t) {
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ModifierPollerAtRest(benchmark::State& state) {
    if (auto missing = testing::DesktopSession::missing_program()) {
        state.SkipWithError((*missing + " is not installed").c_str());
        return;
    }
    testing::DesktopSession session;
    session.enter();
    auto services = platform::linux_backend::open_keyboard_and_clipboard();
    if (!services || !services->input) {
        state.SkipWithError("no X key state");
        return;
    }
    InputKeySource keys(services->input);
    // The first second after a key polls every 16 ms; the desktop at rest
    // is measured after it, over the window.
    const auto settle = std::chrono::seconds(2);
    const auto window = std::chrono::seconds(20);
    for (auto _ : state) {
        std::stop_source stop;
        std::jthread poller([&] {
            run_modifier_poll(
                stop.get_token(), keys, [] { return PollInputs{}; }, [] {}, [](const KeyEvent&) {});
        });
        const auto handle = poller.native_handle();
        const double start = thread_cpu_seconds(handle);
        std::this_thread::sleep_for(settle);
        const double rested = thread_cpu_seconds(handle);
        std::this_thread::sleep_for(window);
        const double end = thread_cpu_seconds(handle);
        stop.request_stop();
        poller.join();
        const double w = std::chrono::duration<double>(window).count();
        state.SetIterationTime(w);
        state.counters["first_2s_cpu_ms"] = 1000.0 * (rested - start);
        state.counters["cpu_percent_of_a_core"] = 100.0 * (end - rested) / w;
    }
}
BENCHMARK(BM_ModifierPollerAtRest)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
