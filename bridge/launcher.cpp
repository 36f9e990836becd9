#include "bridge/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "bridge/daemon_client.h"
#include "bridge/log.h"
#include "bridge/numbers.h"
#include "base/fs.h"

extern char** environ;

namespace tarnwick::bridge {

namespace fs = std::filesystem;

std::optional<fs::path> own_executable_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

namespace {

// A build tree keeps each program in the folder of its part: the bridge in
// bridge/, the desktop program in gui/.
std::optional<fs::path> build_tree_program(const fs::path& exe_folder) {
    if (exe_folder.filename() != "bridge") return std::nullopt;
    std::error_code ec;
    const fs::path built = exe_folder.parent_path() / "gui" / kDesktopProgramName;
    if (fs::is_regular_file(built, ec)) return built;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_desktop_program(const fs::path& exe_folder) {
    std::error_code ec;
    const fs::path sibling = exe_folder / kDesktopProgramName;
    if (fs::exists(fs::status(sibling, ec))) return sibling;

    const fs::path path_file = exe_folder / kAppPathFileName;
    const auto read = try_read_file(path_file);
    if (!read) return build_tree_program(exe_folder);
    const std::string& text = *read;
    if (!text::is_valid_utf8(text)) return std::nullopt;
    const fs::path target{std::string(text::trim_ws(text))};
    if (!target.empty() && fs::exists(fs::status(target, ec))) return target;
    log_line(path_file.string() + " points at " + target.string() + ", which does not exist");
    return std::nullopt;
}

bool port_accepts_connections(std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

Result<pid_t> launch_desktop_program(const fs::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a Ctrl-C aimed at the assistant's bridge
    // does not take the desktop program down with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::string prog = program.string();
    std::string arg = "--show-companion";
    std::vector<char*> argv{prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(std::string(std::strerror(rc)));
    return pid;
}

std::optional<std::string> failed_start(pid_t pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got != pid) return std::nullopt;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                             : "it was ended by signal " + std::to_string(WTERMSIG(status));
}

std::string launch_failure_text(const fs::path& program, const std::string& why) {
    std::string text = "Tarnwick isn't running, and the desktop program " + program.string() +
                       " could not be started (" + why + ").";
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland))
        text += " There is no graphical session here: start the daemon (tarnwick_d) yourself, or start the Tarnwick "
                "app in a desktop session, and retry.";
    else
        text += " Start the Tarnwick app (the tarnwick program) and retry.";
    return text;
}

Result<void> ensure_daemon_ready(DaemonClient& client,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::optional<fs::path>& exe_folder) {
    // A listener that proved foreign holds the port: waiting for it to turn
    // into the daemon, or starting a desktop program whose daemon cannot
    // bind the port, would only delay the answer.
    const auto foreign_error = [](const std::string& why) {
        return fail("Tarnwick isn't ready: " + why + ". Close that program or open the Tarnwick app.");
    };
    // Desktop programs started by earlier calls that have ended since are
    // reaped here, so none stays behind as a zombie. (A call running beside
    // this one may lose its own child's exit to this and then waits to its
    // deadline, as it would have anyway.)
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::string foreign;
    if (client.is_ready(&foreign)) return {};
    std::optional<pid_t> launched;
    fs::path launched_program;
    if (!foreign.empty()) return foreign_error(foreign);

    if (!port_accepts_connections(client.port(), std::chrono::milliseconds(250))) {
        log_line("daemon not reachable \u2014 attempting to launch Tarnwick");
        const auto program = exe_folder ? find_desktop_program(*exe_folder) : std::nullopt;
        if (!program) {
            // Nothing can bring the daemon up: say so now rather than after
            // the client has waited the whole minute.
            log_line("no sibling Tarnwick binary next to proxy");
            return fail("Tarnwick isn't running, and no Tarnwick desktop program was found beside tarnwick_mcp to "
                        "start it. Start the Tarnwick app (the tarnwick program) and retry.");
        } else {
            log_line("launching " + program->string() + " --show-companion");
            if (auto started = launch_desktop_program(*program); !started) {
                log_line("launch failed: " + started.error().message());
                log_line("launch failed; waiting in case the daemon is restarting");
            } else {
                launched = *started;
                launched_program = *program;
            }
        }
    }

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A desktop program that ended in failure (no graphical session, for
        // one) will not bring the daemon up: answer now, not at the deadline.
        // One that ended cleanly handed the request to a running instance.
        if (launched) {
            if (auto why = failed_start(*launched)) {
                launched.reset();
                if (!client.is_ready(&foreign)) {
                    log_line("the desktop program ended before the daemon was ready: " + *why);
                    return fail(launch_failure_text(launched_program, *why));
                }
            }
        }
        if (client.is_ready(&foreign)) {
            log_line("daemon ready");
            return {};
        }
        if (!foreign.empty()) return foreign_error(foreign);
        if (std::chrono::steady_clock::now() >= deadline) {
            log_line("timed out waiting for daemon to become ready");
            return fail("Tarnwick isn't ready and could not be started within " +
                                   std::to_string(kReadyWait.count()) +
                                   " s. Open the Tarnwick app manually and retry.");
        }
    }
}

}  // namespace tarnwick::bridge
