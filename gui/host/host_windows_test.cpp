// The host's window control as other threads call it: a call the main
// thread does not take up in time, and what becomes of it afterwards.
#include "gui/host/host_windows.h"
#include "gui/host/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;

// The control's work still queued on the main loop after the control's end
// (the caller gave up waiting) does nothing when the loop turns again.
TEST(HostWindows, AWindowCallGivenUpAsLateDoesNothingOnceTheControlIsGone) {
    auto looked_up = std::make_shared<std::atomic<int>>(0);
    auto windows = std::make_unique<HostWindows>(HostWindowHooks{
        [looked_up](const std::string&) -> GtkWidget* {
            ++*looked_up;
            return nullptr;
        },
        [](const std::string&, bool) {},
        [](const std::string&) {},
    });

    // The main loop is not turned while a worker asks: the call times out.
    bool answered = true;
    std::thread worker([&] { answered = windows->exists("companion"); });
    worker.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(*looked_up, 0);

    windows.reset();
    turn_main_until([] { return false; }, 200ms);
    EXPECT_EQ(*looked_up, 0) << "the late call's work ran after the control's end";
}

// While the control lives, the same late work still runs when the loop
// comes to it (a late answer is not a lost window operation).
TEST(HostWindows, AWindowCallGivenUpAsLateStillRunsWhileTheControlLives) {
    auto looked_up = std::make_shared<std::atomic<int>>(0);
    HostWindows windows(HostWindowHooks{
        [looked_up](const std::string&) -> GtkWidget* {
            ++*looked_up;
            return nullptr;
        },
        [](const std::string&, bool) {},
        [](const std::string&) {},
    });
    std::thread worker([&] { (void)windows.exists("companion"); });
    worker.join();
    EXPECT_TRUE(turn_main_until([&] { return *looked_up == 1; }, 30s));
}

}  // namespace
}  // namespace tarnwick::gui
