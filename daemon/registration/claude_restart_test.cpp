#include "daemon/registration/claude_restart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

extern char** environ;

namespace tarnwick::registration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class P>
bool within(std::chrono::milliseconds patience, P p) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return p();
}

// The umask a process runs under, as the kernel shows it.
std::string umask_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
    return "?";
}

// Whether a process's environment holds a variable of this name.
bool environment_names(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    for (std::size_t at = 0; at < all.size();) {
        const auto end = all.find('\0', at);
        if (all.compare(at, name.size() + 1, name + "=") == 0) return true;
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return false;
}

// A program of a name of its own (a copy of cat, which waits on its input
// for as long as the input stays open) stands in for Claude Desktop.
TEST(ClaudeRestart, EndsTheRunningProgramAndStartsItAgainFromTheSamePath) {
    testing::TempDir tmp;
    const std::string name = "tw-claude-" + std::to_string(std::random_device{}());
    const fs::path program = tmp.path() / name;
    fs::copy_file("/bin/cat", program);
    ClaudeRestartOptions o;
    o.program_names = {name};

    // The daemon runs owner-only (077); the user's own umask, carried from
    // the first program of ours, is 027 here.
    const mode_t before = ::umask(077);
    ::setenv("TARNWICK_USER_UMASK", "027", 1);

    // Not running: nothing to do.
    EXPECT_TRUE(running_programs({name}).empty());
    ASSERT_TRUE(restart_claude_desktop(o));

    // The program and its relaunch read a pipe this test holds open.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int saved = ::dup(0);
    ::dup2(input[0], 0);
    pid_t first = 0;
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&first, path.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(within(5s, [&] { return running_programs({name}).size() == 1; }));

    auto restarted = restart_claude_desktop(o);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(restarted) << restarted.error().to_string();
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    std::vector<RunningProgram> now;
    ASSERT_TRUE(within(5s, [&] {
        now = running_programs({name});
        return now.size() == 1 && now[0].pid != first;
    }));
    EXPECT_EQ(now[0].program, program);
    // It is the user's program: what it creates is as the user's umask
    // says, and our variable is not its business.
    EXPECT_EQ(umask_of(now[0].pid), "0027");
    EXPECT_FALSE(environment_names(now[0].pid, "TARNWICK_USER_UMASK"));
    ::umask(before);
    ::unsetenv("TARNWICK_USER_UMASK");
    ::kill(now[0].pid, SIGTERM);
    ::close(input[0]);
    ::close(input[1]);
    EXPECT_TRUE(within(5s, [&] { return running_programs({name}).empty(); }));
}

TEST(ClaudeRestart, AProgramThatCannotBeStartedIsReported) {
    testing::TempDir tmp;
    const std::string name = "tw-claude-gone-" + std::to_string(std::random_device{}());
    const fs::path program = tmp.path() / name;
    fs::copy_file("/bin/sleep", program);
    pid_t pid = 0;
    const std::string path = program.string();
    char arg[] = "30";
    char* argv[] = {const_cast<char*>(path.c_str()), arg, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(within(5s, [&] { return running_programs({name}).size() == 1; }));
    // The program file is gone by the time it would be started again.
    fs::remove(program);
    ClaudeRestartOptions o;
    o.program_names = {name, name + " (deleted)"};
    auto r = restart_claude_desktop(o);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("relaunching ", 0), 0u) << r.error().to_string();
}

}  // namespace
}  // namespace tarnwick::registration
