#include "gui/host/main_thread.h"

#include <glib.h>

#include <thread>

namespace tarnwick::gui {

void run_on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void MainThreadQueue::run(std::function<void()> fn, std::function<void()> gone) const {
    run_on_main([alive = alive_, fn = std::move(fn), gone = std::move(gone)] { *alive ? fn() : gone(); });
}

std::function<void()> MainThreadQueue::guarded(std::function<void()> fn) const {
    return [alive = alive_, fn = std::move(fn)] {
        if (*alive) fn();
    };
}

bool turn_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

namespace {
// The quit's patience in milliseconds, -1 while no quit is under way: one
// for the process, as its main loop is.
std::atomic<long long> quit_patience_ms{-1};
}  // namespace

MainThreadQuit::MainThreadQuit(std::chrono::milliseconds patience) { quit_patience_ms = patience.count(); }

MainThreadQuit::~MainThreadQuit() { quit_patience_ms = -1; }

std::optional<std::chrono::milliseconds> MainThreadQuit::patience() {
    const long long ms = quit_patience_ms.load();
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

void stop_and_join_answering(Workers& workers, std::chrono::milliseconds limit) {
    workers.request_stop();
    (void)turn_main_until([&workers] { return workers.running() == 0; }, limit);
    workers.stop_and_join();
}

}  // namespace tarnwick::gui
