#include "daemon/registration/claude_restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/private_data.h"

extern char** environ;

namespace tarnwick::registration {

namespace fs = std::filesystem;

namespace {

const log::Logger& restart_log() {
    static const auto l = log::get("tarnwick_d::mcp::registration");
    return l;
}

// A process that ended but was not yet collected by its parent counts as
// gone: it runs nothing any more.
bool still_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

// Starts `program` with no arguments and this process's standard handles,
// detached: a short-lived child starts it and ends at once, so it is never
// this process's child. A failed start is told back through a pipe. It is
// the user's program: it runs under the user's own umask, not the
// owner-only one of this daemon, and without the variable that carries that
// umask between our programs.
Result<void> launch_detached(const fs::path& program) {
    // Everything the children need is made before they exist: between fork
    // and exec only calls that take no lock are safe in a threaded program.
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const mode_t user_mask = private_data::user_umask();
    const std::string carried = std::string(private_data::kUserUmaskVariable) + "=";
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::string_view(*e).rfind(carried, 0) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail("relaunching " + program.string() + ": " + std::strerror(errno));
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail("relaunching " + program.string() + ": " + std::strerror(e));
    }
    if (middle == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            ::umask(user_mask);
            ::execve(argv[0], argv, envp.data());
            const int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        if (child < 0) {
            const int e = errno;
            (void)!::write(report[1], &e, sizeof e);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) return fail("relaunching " + program.string() + ": " + std::strerror(e));
    return {};
}

}  // namespace

std::vector<RunningProgram> running_programs(const std::vector<std::string>& names) {
    std::vector<RunningProgram> out;
    const uid_t me = ::getuid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st{};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        std::error_code link_ec;
        fs::path program = fs::read_symlink(it->path() / "exe", link_ec);
        if (link_ec) continue;
        const std::string base = program.filename().string();
        for (const auto& wanted : names)
            if (base == wanted) {
                out.push_back({std::stoi(name), std::move(program)});
                break;
            }
    }
    return out;
}

Result<void> restart_claude_desktop(const ClaudeRestartOptions& o) {
    const auto running = running_programs(o.program_names);
    if (running.empty()) {
        restart_log().info("Claude Desktop not running, no restart needed");
        return {};
    }
    restart_log().info("Restarting Claude Desktop to pick up MCP registration change");
    for (const auto& p : running) ::kill(p.pid, SIGTERM);
    for (int i = 0; i < o.checks; ++i) {
        std::this_thread::sleep_for(o.check_every);
        bool any = false;
        for (const auto& p : running) any = any || still_running(p.pid);
        if (!any) break;
    }
    return launch_detached(running.front().program);
}

}  // namespace tarnwick::registration
