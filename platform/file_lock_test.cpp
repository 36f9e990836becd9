#include "platform/file_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform {
namespace {

// Runs `fn` in a child process and returns its exit status.
template <class F>
int in_child(F fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ExcludesOtherProcessesAndIsFreedWhenHolderDies) {
    tarnwick::testing::TempDir dir;
    const auto p = dir.path() / "locks" / "x.lock";
    {
        auto held = FileLock::try_lock(p);
        ASSERT_TRUE(held) << held.error().to_string();
        EXPECT_EQ(in_child([&] {
                      auto r = FileLock::try_lock(p);
                      return !r && r.error().is("busy") ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(in_child([&] {
                      auto r = FileLock::lock(p, std::chrono::milliseconds(30));
                      return !r && r.error().is("timeout") ? 0 : 1;
                  }),
                  0);
    }
    // A holder that dies without unlocking frees the lock.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto r = FileLock::try_lock(p);
        char c = r ? 'y' : 'n';
        (void)!::write(pipefd[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(FileLock::try_lock(p));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(FileLock::lock(p, std::chrono::milliseconds(500)));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

TEST(KnownFolders, FollowEnvironmentAndIgnoreRelativeXdg) {
    tarnwick::testing::TempDir dir;
    const std::string home = dir.path().string();
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home);
    env.set("XDG_DATA_HOME", "relative/path");
    env.set("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(profile_dir().value(), dir.path());
    EXPECT_EQ(roaming_appdata_dir().value(), dir.path() / ".local" / "share");
    EXPECT_EQ(local_appdata_dir().value(), dir.path() / ".local" / "state");
    env.set("XDG_DATA_HOME", home + "/data");
    EXPECT_EQ(roaming_appdata_dir().value(), dir.path() / "data");
}

}  // namespace
}  // namespace tarnwick::platform
