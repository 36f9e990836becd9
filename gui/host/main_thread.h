// Running work on the GTK main thread from any thread.
#pragma once

#include "base/workers.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace tarnwick::gui {

// Queues `fn` on the main loop; returns at once. Safe from any thread.
void run_on_main(std::function<void()> fn);

// The work an object queues on the main loop for itself. The loop may take
// it up after the object's end (a shut-down that no longer turns the loop
// until it does, a window call given up as late): what comes up then is
// dropped instead of running on the freed object. Made and ended on the
// main thread; queue from any thread.
class MainThreadQueue {
public:
    MainThreadQueue() = default;
    ~MainThreadQueue() { *alive_ = false; }
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Queues `fn`; it runs only if this queue still exists when its turn comes.
    void run(std::function<void()> fn) const { run_on_main(guarded(std::move(fn))); }
    // Queues `fn`, or `gone` in its place once this queue has ended (for a
    // caller that may still wait for an answer).
    void run(std::function<void()> fn, std::function<void()> gone) const;
    // `fn` as a callable that does nothing once this queue has ended (for
    // work handed to the main loop some other way).
    std::function<void()> guarded(std::function<void()> fn) const;

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read and cleared on the main thread
};

// On the main thread: turns its main loop until `done` holds, at most for
// `limit` (for a shut-down whose threads wait on this thread's window calls
// to let go). Whether `done` held in the end.
bool turn_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// On the main thread, at shut-down: stops the jobs of `workers` and keeps
// answering what they ask of this thread (a window's state, a window made)
// while they end, then joins them. A job waiting for the main loop's
// answer would otherwise hold the join, and this thread the job, for good.
// Jobs still running after `limit` are joined as they are.
void stop_and_join_answering(Workers& workers, std::chrono::milliseconds limit);

// The quit of the main thread, for as long as this object lives (made on the
// main thread as its quit begins): the main thread now also waits for
// threads to end and turns its loop only now and then, so a thread waiting
// for its answer (wait_on_main) gives up after `patience` instead of holding
// the thread that waits for it, and the quit with it, for good.
class MainThreadQuit {
public:
    explicit MainThreadQuit(std::chrono::milliseconds patience);
    ~MainThreadQuit();
    MainThreadQuit(const MainThreadQuit&) = delete;
    MainThreadQuit& operator=(const MainThreadQuit&) = delete;

    // How long a wait for the main thread may last now: for ever (none)
    // while no quit is under way.
    static std::optional<std::chrono::milliseconds> patience();
};

// Runs `fn` on the main thread, from another thread, and returns its
// answer. During the quit (MainThreadQuit) a wait that outlasts the quit's
// patience answers `late` instead, and `fn` then never runs: what it
// captures may be gone with its caller by the time the loop turns.
template <class F>
auto wait_on_main(F fn, decltype(fn()) late) -> decltype(fn()) {
    using T = decltype(fn());
    struct Call {
        std::atomic<int> state{0};  // 0 waiting, 1 taken by the main thread, 2 given up by the caller
        std::promise<T> answer;
    };
    auto call = std::make_shared<Call>();
    auto result = call->answer.get_future();
    run_on_main([call, fn = std::move(fn)]() mutable {
        int waiting = 0;
        if (!call->state.compare_exchange_strong(waiting, 1)) return;
        call->answer.set_value(fn());
    });
    for (;;) {
        const auto patience = MainThreadQuit::patience();
        // Before the quit the wait has no end, but it looks now and then
        // whether one began.
        if (result.wait_for(patience.value_or(std::chrono::milliseconds(100))) == std::future_status::ready)
            return result.get();
        if (!patience) continue;
        int waiting = 0;
        if (call->state.compare_exchange_strong(waiting, 2)) return late;
        return result.get();  // the main thread runs it right now
    }
}

}  // namespace tarnwick::gui
