// Running work on the GTK main thread from any thread.
#pragma once

#include <functional>

namespace tarnwick::gui {

// Queues `fn` on the main loop; returns at once. Safe from any thread.
void run_on_main(std::function<void()> fn);

}  // namespace tarnwick::gui
