// Ends what a test's desktop session started once the session or the test
// program that made it ends, however that program ends:
//
//   tarnwick_session_reaper MARK FOLDER
//
// Its standard input is a pipe whose other end only the session's owner
// holds. It waits for that pipe to close: the owner closes it at the end of
// the session (after a byte 'e'), and the kernel closes it when the owner
// dies, a SIGKILL included. Then every process whose environment holds
// TARNWICK_TEST_SESSION=MARK is ended, whatever its process group, session
// or user: a SIGTERM, up to three seconds to go, then SIGKILL until none is
// left (the ones it forks meanwhile included). When the owner died, FOLDER
// (the session's folder, which the owner would have removed) is removed
// too. Its standard output is the owner's sign of its end: it closes when
// this program exits.
//
// The owner starts it in a session of its own, so that the signal that
// ends the owner's process group (a test runner's at its time-out, a
// terminal's Ctrl-C) does not end it with them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMarkName = "TARNWICK_TEST_SESSION=";

// Whether the process's environment holds the mark. A process that has
// ended (a zombie) shows an empty environment, and so is not marked.
bool marked(const std::string& pid, const std::string& entry) {
    const int fd = open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string all;
    char buf[8192];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0 && all.size() < (8u << 20)) all.append(buf, static_cast<std::size_t>(n));
    close(fd);
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\0', at), all.size());
        if (all.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

// A handle on a running process: signals sent through it reach that
// process alone, never one that took its number after it ended.
int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Signals every marked process but this one; how many it found.
std::size_t signal_marked(const std::string& entry, int sig) {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid() || pid <= 1) continue;
        // The handle first, then the look at its environment: what is
        // signalled is what was looked at.
        const int fd = pidfd_of(pid);
        if (fd < 0 && errno != ENOSYS) continue;
        if (marked(name, entry)) {
            ++found;
            if (fd >= 0) syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
            else kill(pid, sig);
        }
        if (fd >= 0) close(fd);
    }
    return found;
}

// Ends every marked process: a SIGTERM, then SIGKILL to what is left.
void end_marked(const std::string& entry) {
    if (signal_marked(entry, SIGTERM) == 0) return;
    const auto kill_from = Clock::now() + 3s;
    while (Clock::now() < kill_from) {
        std::this_thread::sleep_for(50ms);
        if (signal_marked(entry, 0) == 0) return;
    }
    // A process being ended may still fork: the rounds go on until one
    // finds nothing, within a bound for a process that cannot be ended.
    const auto give_up = Clock::now() + 30s;
    while (signal_marked(entry, SIGKILL) > 0 && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]).empty()) {
        std::fprintf(stderr, "usage: tarnwick_session_reaper MARK FOLDER\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    const std::string entry = std::string(kMarkName) + argv[1];
    const fs::path folder = argv[2];

    bool ended_by_owner = false;
    char c = 0;
    for (;;) {
        const ssize_t n = read(0, &c, 1);
        if (n == 1) {
            if (c == 'e') ended_by_owner = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    end_marked(entry);
    // Only a folder of a test session, by its name: never what a wrong
    // argument names.
    if (!ended_by_owner && folder.is_absolute() && folder.filename().string().starts_with("tarnwick-test-")) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    return 0;
}
