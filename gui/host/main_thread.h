// Running work on the GTK main thread from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::gui {

// Queues `fn` on the main loop; returns at once. Safe from any thread.
void run_on_main(std::function<void()> fn);

// On the main thread: turns its main loop until `done` holds, at most for
// `limit` (for a shut-down whose threads wait on this thread's window calls
// to let go). Whether `done` held in the end.
bool turn_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace tarnwick::gui
