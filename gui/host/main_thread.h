// Running work on the GTK main thread from any thread.
#pragma once

#include "base/workers.h"

#include <chrono>
#include <functional>
#include <memory>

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

}  // namespace tarnwick::gui
