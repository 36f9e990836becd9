// A connection of ours outlives its X server: the process goes on, the
// connection is told dead. Run in a child process, since the fault it
// guards against ends the whole process.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/x11_util.h"
#include "testing/temp_dir.h"

namespace lb = tarnwick::platform::linux_backend;

namespace {

TEST(X11Connection, AServerThatGoesAwayLeavesTheProcessRunningAndTheConnectionDead) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "this machine lacks Xvfb (scripts/setup installs it)";
    // The server's home is a folder of the test's own, not the user's.
    const tarnwick::testing::TempDir home;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1 && std::memchr(buf, '\n', got) == nullptr) {
        const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    ASSERT_NE(std::memchr(buf, '\n', got), nullptr) << "Xvfb told no display";
    const std::string display = ":" + std::string(buf, std::strcspn(buf, "\n"));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Display* d = lb::open_protected_display(display);
        if (d == nullptr) _exit(3);
        kill(server, SIGKILL);
        for (int i = 0; i < 100; ++i) {
            XNoOp(d);
            XSync(d, False);
            if (lb::display_dead(d)) _exit(0);
            usleep(50 * 1000);
        }
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 1 is Xlib's own exit on a lost connection; 3 no display; 4 never told dead.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
