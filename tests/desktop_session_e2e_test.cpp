// The private desktop session the end-to-end tests type into (Xvfb, openbox,
// a session bus): what a test's keys make there, and what is left of it
// once it ends, once it fails to start and once the test program is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/build_paths.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"

namespace tarnwick::desktop_session_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::eventually;

DesktopSession::Options session_of_kind(const std::string& kind) {
    DesktopSession::Options o;
    o.wayland = kind == "sway";
    return o;
}

// Run as the test program with TW_SESSION_THEN_DIE set to a kind of session
// ("x" or "sway"): makes one, with a program in it and one that went into a
// session of its own, prints the session's folder and is killed, as a test
// program killed by its runner at a time-out is.
[[maybe_unused]] const bool session_then_die = [] {
    const char* kind = std::getenv("TW_SESSION_THEN_DIE");
    if (!kind) return false;
    try {
        DesktopSession session(session_of_kind(kind));
        session.start({"/bin/sleep", "600"});
        session.start({"/usr/bin/setsid", "/bin/sleep", "600"});
        const std::string line = session.home().string() + "\n";
        (void)!write(1, line.data(), line.size());
        raise(SIGKILL);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the session did not start: %s\n", e.what());
    }
    _exit(3);
}();

// The processes of the machine whose environment or command line names
// `folder` (every program of a session has its HOME, its runtime folder or
// its files there), as "PID NAME".
std::vector<std::string> naming(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stol(pid) == getpid())
            continue;
        const std::string text = testing::slurp(e.path() / "environ") + testing::slurp(e.path() / "cmdline");
        if (text.find(folder) == std::string::npos) continue;
        std::string name = testing::slurp(e.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(pid + " " + name);
    }
    return out;
}

// Ends what a test found left of a session (on the code this guards
// against), so that a failure leaves nothing running either.
void end_leftovers(const std::string& folder) {
    for (const auto& p : naming(folder)) kill(static_cast<pid_t>(std::stol(p)), SIGKILL);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// The process's session (the sixth field of its stat).
pid_t session_id(pid_t pid) {
    const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0, session = -1;
    rest >> state >> ppid >> group >> session;
    return static_cast<pid_t>(session);
}

std::optional<std::string> missing_for(const std::string& kind) {
    if (auto m = DesktopSession::missing_program(session_of_kind(kind))) return *m;
    if (access("/usr/bin/setsid", X_OK) != 0) return std::string("/usr/bin/setsid");
    return std::nullopt;
}

// A session's programs go when the test program that made it is killed
// (no destructor runs then), with its folder: also the ones that left its
// process group, and those of the compositor's user.
TEST(DesktopSessionE2E, ASessionEndsWholeWhenTheTestProgramThatMadeItIsKilled) {
    for (const std::string kind : {"x", "sway"}) {
        SCOPED_TRACE(kind);
        if (auto m = missing_for(kind)) {
            std::printf("no %s session: this machine lacks %s\n", kind.c_str(), m->c_str());
            continue;
        }
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("TW_SESSION_THEN_DIE=" + kind);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        char* argv[] = {self.data(), nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        // Its folder, once its session is made (a busy machine's sway takes
        // its time).
        std::string folder;
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (folder.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            folder.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        if (folder.find('\n') == std::string::npos) kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "no session made: " << folder;
        folder.resize(folder.find('\n'));
        ASSERT_TRUE(folder.starts_with(fs::temp_directory_path().string())) << folder;

        std::vector<std::string> left;
        EXPECT_TRUE(eventually([&] { return (left = naming(folder)).empty(); }, 60s))
            << "still running: " << ::testing::PrintToString(left);
        EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 60s)) << folder << " is still there";
        end_leftovers(folder);
    }
}

// A session that ends leaves nothing of it running, nor the programs of it
// that went into a session of their own (as a portal's mount helper and
// daemons that detach do), which no signal to its group reaches.
TEST(DesktopSessionE2E, ASessionThatEndsEndsTheProgramsThatLeftItsProcessGroup) {
    for (const std::string kind : {"x", "sway"}) {
        SCOPED_TRACE(kind);
        if (auto m = missing_for(kind)) {
            std::printf("no %s session: this machine lacks %s\n", kind.c_str(), m->c_str());
            continue;
        }
        std::string folder;
        {
            DesktopSession session(session_of_kind(kind));
            folder = session.home().string();
            const auto left = session.start({"/usr/bin/setsid", "/bin/sleep", "600"});
            const pid_t pid = session.pid(left);
            ASSERT_TRUE(eventually([&] { return session_id(pid) == pid; }, 30s)) << "it never left the group";
        }
        const auto left = naming(folder);
        EXPECT_TRUE(left.empty()) << "still running: " << ::testing::PrintToString(left);
        end_leftovers(folder);
    }
}

// A session whose X server cannot start throws, and leaves no process of
// it behind: neither a server nor what watches over the session.
TEST(DesktopSessionE2E, ASessionThatFailsAtItsStartLeavesNoProcessBehind) {
    if (auto m = DesktopSession::missing_program()) GTEST_SKIP() << "this machine lacks " << *m;
    DesktopSession::Options o;
    o.screen = "no-such-size";
    try {
        DesktopSession session(o);
        ADD_FAILURE() << "a session started on a screen of no size";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the X server did not start"), std::string::npos) << e.what();
    }
    // Its children, ended or not, are the only children of this process.
    std::vector<std::string> children;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = testing::slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) children.push_back(e.path().filename().string() + " " + stat.substr(0, close + 1));
    }
    EXPECT_TRUE(children.empty()) << ::testing::PrintToString(children);
}

// The X servers of sessions leave XWayland the displays it looks in (:0 to
// :32, a wlroots compositor's only ones): on a machine running several test
// runs at once the sessions' servers took them all, and sway started
// without XWayland. Sessions are made while they take those numbers, up to
// as many as there are; a sway session then still has its X display.
TEST(DesktopSessionE2E, XSessionsLeaveASwaySessionTheDisplaysOfItsXWayland) {
    if (auto m = missing_for("sway")) GTEST_SKIP() << "this machine lacks " << *m;
    DesktopSession::Options x;
    x.window_manager = false;
    std::list<DesktopSession> xs;
    for (int i = 0; i < 33; ++i) {
        xs.emplace_back(x);
        const std::string display = xs.back().env().at("DISPLAY");
        if (std::atoi(display.c_str() + 1) > 32) break;
    }
    try {
        DesktopSession sway(session_of_kind("sway"));
        EXPECT_FALSE(sway.env().at("DISPLAY").empty());
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "with " << xs.size() << " X sessions: " << e.what();
    }
}

const std::string kProbe = testing::built("testing/tarnwick_gtk_probe");
const std::string kXdo = testing::built("testing/tarnwick_xdo");

// A key a test taps is one key, however late the machine gets round to
// letting it go: on two busy cores the release of a letter came more than a
// second after its press, past the X server's repeat delay, and the server
// typed the letter again by itself.
// No test types by holding a letter, so the session's server repeats none;
// a letter held a second and a half here stands for such a stretched tap.
TEST(DesktopSessionE2E, ALetterHeldLongerThanTheRepeatDelayTypesItOnce) {
    if (auto m = DesktopSession::missing_program()) GTEST_SKIP() << "this machine lacks " << *m;
    DesktopSession session;
    ASSERT_EQ(session.run({kXdo, "wait-wm", "20"}), 0);
    const auto probe = session.start({kProbe, "--title", "Held Keys", "--entry", ""});
    ASSERT_EQ(session.run({kXdo, "wait-window", "Held Keys", "60"}, 70s), 0) << session.err(probe);
    ASSERT_EQ(session.run({kXdo, "activate", "Held Keys"}), 0);
    ASSERT_TRUE(eventually([&] { return session.out(probe).find("ready") != std::string::npos; }, 30s))
        << session.out(probe);
    ASSERT_EQ(session.run({kXdo, "keys", "a", "1500"}), 0);
    ASSERT_EQ(session.run({kXdo, "keys", "b", "20"}), 0);
    // The entry prints its text at each change: "ab" once both keys are in.
    ASSERT_TRUE(eventually([&] { return session.out(probe).find("entry: ") != std::string::npos &&
                                        session.out(probe).ends_with("b\n"); }, 30s))
        << session.out(probe);
    const std::string out = session.out(probe);
    const auto last = out.rfind("entry: ");
    EXPECT_EQ(out.substr(last), "entry: ab\n") << out;
}

}  // namespace
}  // namespace tarnwick::desktop_session_e2e
