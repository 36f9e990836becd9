#include "gui/updater/check_loop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace tarnwick::gui::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdateCheckLoop, OneCheckAtATimeAndInstallRestarts) {
    Mutex lock;
    int runs = 0, installs = 0;
    Outcome next = Outcome::UpToDate;
    CheckLoopDeps d;
    d.update_lock = &lock;
    d.run_update = [&]() -> Result<Outcome> {
        ++runs;
        return next;
    };
    d.installed = [&] { ++installs; };
    EXPECT_TRUE(check_once(d));
    {
        MutexLock held(lock);  // the pages' update runs now
        EXPECT_FALSE(check_once(d));
    }
    next = Outcome::Installed;
    EXPECT_TRUE(check_once(d));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(installs, 1);
    d.run_update = [&]() -> Result<Outcome> { return fail("manifest: 404"); };
    EXPECT_TRUE(check_once(d));  // a failed check is logged, not fatal
    EXPECT_EQ(installs, 1);
}

TEST(UpdateCheckLoop, RunsAfterTheFirstDelayAndStopsAtOnce) {
    Mutex lock;
    std::atomic<int> runs{0};
    CheckLoopDeps d;
    d.update_lock = &lock;
    d.run_update = [&]() -> Result<Outcome> {
        ++runs;
        return Outcome::NotConfigured;
    };
    d.first_delay = 10ms;
    d.interval = std::chrono::hours(1);
    Workers workers("test");
    start_check_loop(workers, d);
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return runs > 0; }, 30s));
    const auto before = std::chrono::steady_clock::now();
    workers.stop_and_join();
    // Woken by the stop, not by the hour: far sooner than that, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, tarnwick::testing::kDaemonPatience);
    EXPECT_EQ(runs, 1);
}

TEST(UpdateCheckLoop, AnInstallEndsTheLoop) {
    Mutex lock;
    std::atomic<int> runs{0}, installs{0};
    CheckLoopDeps d;
    d.update_lock = &lock;
    d.run_update = [&]() -> Result<Outcome> {
        ++runs;
        return Outcome::Installed;
    };
    d.installed = [&] { ++installs; };
    d.first_delay = 1ms;
    d.interval = 1ms;
    Workers workers("test");
    start_check_loop(workers, d);
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return workers.running() == 0 && installs > 0; }, 30s));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace tarnwick::gui::updater
