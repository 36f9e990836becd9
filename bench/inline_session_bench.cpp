// The inline rewrite's own time in the desktop program, beyond the daemon's
// field read and the model: from the key press to the request handed to the
// model side (settings, read hand-over, clean-up, slice choice, commands,
// binding), and from the model's answer to the delivery call, for fields of
// 2 KB and 50 KB; and the modifier-key poller's CPU at rest on a real X
// server (a private Xvfb session), as a share of one core.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <pthread.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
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

// The desktop's input without its key feed: the poller then samples the key
// state every 16 ms, as it did before the feed.
class SampledOnly final : public platform::Input {
public:
    explicit SampledOnly(std::shared_ptr<platform::Input> in) : in_(std::move(in)) {}
    Result<std::size_t> send_input(std::span<const platform::KeyRecord> r) override { return in_->send_input(r); }
    bool is_key_down(platform::Key k) override { return in_->is_key_down(k); }
    std::vector<bool> keys_down(std::span<const platform::Key> k) override { return in_->keys_down(k); }
    bool wait_for_key_activity(std::chrono::milliseconds t, std::stop_token stop) override {
        return in_->wait_for_key_activity(t, std::move(stop));
    }
    Result<std::uint32_t> last_input_tick() override { return in_->last_input_tick(); }
    std::uint32_t tick_count() override { return in_->tick_count(); }
    platform::ThreadId current_thread_id() override { return in_->current_thread_id(); }
    Result<void> watch_pointer(platform::PointerEventProc p) override { return in_->watch_pointer(std::move(p)); }
    void run_pointer_watch() override { in_->run_pointer_watch(); }
    void unwatch_pointer() override { in_->unwatch_pointer(); }
    Result<void> end_pointer_watch(platform::ThreadId t) override { return in_->end_pointer_watch(t); }

private:
    std::shared_ptr<platform::Input> in_;
};

// The times a thread of this process went to sleep and was woken.
long thread_wakeups(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    for (std::string line; std::getline(f, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// The poller's wake-ups and CPU while the user types (no modifier): a
// letter every 100 ms for 10 s, through XTest on a connection of its own.
// Arg 0: the key state sampled (no feed); 1: the desktop's key feed.
void BM_ModifierPollerWhileTyping(benchmark::State& state) {
    if (auto missing = testing::DesktopSession::missing_program()) {
        state.SkipWithError((*missing + " is not installed").c_str());
        return;
    }
    testing::DesktopSession session;
    session.enter();
    auto services = platform::linux_backend::open_keyboard_and_clipboard();
    Display* x = XOpenDisplay(nullptr);
    if (!services || !services->input || !x) {
        state.SkipWithError("no X key state");
        return;
    }
    const bool fed = state.range(0) == 1;
    std::shared_ptr<platform::Input> input = services->input;
    if (!fed) input = std::make_shared<SampledOnly>(input);
    const KeyCode letter = XKeysymToKeycode(x, XK_F13) ? XKeysymToKeycode(x, XK_F13) : XKeysymToKeycode(x, XK_a);
    const auto window = std::chrono::seconds(10);
    for (auto _ : state) {
        std::stop_source stop;
        std::atomic<pid_t> tid{0};
        std::jthread poller([&] {
            InputKeySource keys(input);
            tid = static_cast<pid_t>(::gettid());
            run_modifier_poll(
                stop.get_token(), keys, [] { return PollInputs{}; }, [] {}, [](const KeyEvent&) {});
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto handle = poller.native_handle();
        const double cpu0 = thread_cpu_seconds(handle);
        const long wake0 = thread_wakeups(tid);
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < window) {
            XTestFakeKeyEvent(x, letter, True, CurrentTime);
            XFlush(x);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            XTestFakeKeyEvent(x, letter, False, CurrentTime);
            XFlush(x);
            std::this_thread::sleep_for(std::chrono::milliseconds(70));
        }
        const double w = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu1 = thread_cpu_seconds(handle);
        const long wake1 = thread_wakeups(tid);
        stop.request_stop();
        poller.join();
        state.SetIterationTime(w);
        state.counters["wakeups_per_s"] = static_cast<double>(wake1 - wake0) / w;
        state.counters["cpu_percent_of_a_core"] = 100.0 * (cpu1 - cpu0) / w;
    }
    XCloseDisplay(x);
}
BENCHMARK(BM_ModifierPollerWhileTyping)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
