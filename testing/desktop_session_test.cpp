#include "testing/desktop_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/eventually.h"

namespace tarnwick::testing {
namespace {

// A child forked while another thread holds a lock, which it then takes, is
// stuck for good and found as such; a child asleep on a timer is not, nor is
// the child of another parent.
TEST(StuckForks, AChildAsleepOnALockHeldAtItsForkIsFoundAndOneAsleepOnATimerIsNot) {
    // Another thread holds `kept` while the child is forked: the child's
    // `kept` stays held, with nobody in the child to let it go.
    pthread_mutex_t kept = PTHREAD_MUTEX_INITIALIZER;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread keeper([&] {
        pthread_mutex_lock(&kept);
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return done; });
        pthread_mutex_unlock(&kept);
    });
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return held; });
    }
    const pid_t stuck = fork();
    ASSERT_GE(stuck, 0);
    if (stuck == 0) {
        pthread_mutex_lock(&kept);
        _exit(0);
    }
    const pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        const timespec t{600, 0};
        nanosleep(&t, nullptr);
        _exit(0);
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto pids = [&](pid_t parent) {
        std::vector<pid_t> out;
        for (const auto& f : forks_asleep_on_a_lock(parent, self)) out.push_back(f.pid);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return pids(getpid()) == std::vector<pid_t>{stuck}; }, std::chrono::seconds(30)))
        << "found: " << ::testing::PrintToString(pids(getpid()));
    EXPECT_TRUE(pids(getppid()).empty());

    for (pid_t p : {stuck, sleeper}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    {
        std::lock_guard l(m);
        done = true;
    }
    cv.notify_all();
    keeper.join();
}

}  // namespace
}  // namespace tarnwick::testing
