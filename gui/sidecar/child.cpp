#include "gui/sidecar/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

namespace tarnwick::gui::sidecar {
namespace {

template <class Drain>
void read_lines(int fd, bool is_stderr, DaemonChild::LineSink sink, std::shared_ptr<Drain> drain) {
    std::string pending;
    char buf[4096];
    while (!drain->stop.load()) {
        // Asleep until output comes or the owner's end is signalled (without
        // the wake-up file, as a fallback, a short wait).
        pollfd p[2] = {{fd, POLLIN, 0}, {drain->wake, POLLIN, 0}};
        const int ready = ::poll(p, drain->wake >= 0 ? 2 : 1, drain->wake >= 0 ? -1 : 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0 || drain->stop.load()) continue;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            if (sink) sink(is_stderr, line);
        }
    }
    if (!pending.empty() && sink) sink(is_stderr, pending);
    ::close(fd);
    {
        MutexLock l(drain->m);
        --drain->open;
    }
    drain->cv.notify_all();
}

}  // namespace

DaemonChild::Drain::Drain() : wake(::eventfd(0, EFD_CLOEXEC)) {}

DaemonChild::Drain::~Drain() {
    if (wake >= 0) ::close(wake);
}

Result<std::unique_ptr<DaemonChild>> DaemonChild::spawn(const std::filesystem::path& program,
                                                         const std::map<std::string, std::string>& env,
                                                         LineSink sink) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
        return fail(program.string() + " is not an executable file", "not_found");

    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string_view::npos && env.contains(std::string(kv.substr(0, eq)))) continue;
        envs.emplace_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program.string();
    std::vector<char*> argv{prog.data(), nullptr};

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The daemon gets default signal handling whatever this program blocks.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return fail(std::string("spawning ") + prog + ": " + std::strerror(rc));
    }
    std::unique_ptr<DaemonChild> c(new DaemonChild());
    c->pid_ = pid;
    c->stdin_fd_ = in[1];
    c->out_reader_ = std::thread(read_lines<Drain>, out[0], false, sink, c->drain_);
    c->err_reader_ = std::thread(read_lines<Drain>, err[0], true, sink, c->drain_);
    return c;
}

void DaemonChild::wait_for_end() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

void DaemonChild::wait_for_output(std::chrono::milliseconds limit) {
    Drain& d = *drain_;
    MutexLock l(d.m);
    d.cv.wait_for(d.m, limit, [&]() REQUIRES(d.m) { return d.open == 0; });
}

void DaemonChild::kill() {
    MutexLock lock(mutex_);
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> DaemonChild::reap() {
    MutexLock lock(mutex_);
    if (reaped_) return std::nullopt;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return std::nullopt;
}

DaemonChild::~DaemonChild() {
    {
        MutexLock lock(mutex_);
        if (!reaped_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // The readers end when the child's output pipes close; a grandchild that
    // inherited them could keep them open, so after a short drain they are
    // told to stop, and joined.
    wait_for_output(std::chrono::milliseconds(500));
    drain_->stop = true;
    if (drain_->wake >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(drain_->wake, &one, sizeof one);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

}  // namespace tarnwick::gui::sidecar
