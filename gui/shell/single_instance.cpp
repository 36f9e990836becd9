#include "gui/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/shell/lifecycle.h"

namespace tarnwick::gui {

namespace fs = std::filesystem;

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::single_instance");
    return l;
}

// The largest hand-over taken: a command line with a link of up to
// kMaxHandoffLink bytes fits with room for the JSON around it.
constexpr std::size_t kMaxMessage = kMaxHandoffLink + 64 * 1024;

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

Result<sockaddr_un> address(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    auto s = p.string();
    if (s.size() >= sizeof a.sun_path) return fail("instance socket path too long: " + s);
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

// Hands the command line to the running instance; waits for its "ok".
Result<void> hand_over(const fs::path& socket_path, const std::vector<std::string>& args, const std::string& cwd) {
    auto addr = TW_TRY(address(socket_path));
    std::string msg = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace) +
                      "\n";
    if (msg.size() > kMaxMessage)
        return fail(fmt::format("the command line is {} bytes, more than the running program takes ({})",
                                msg.size(), kMaxMessage));
    // The running instance may still be setting up its listener.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(sys_error("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool ok = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
            char reply[4] = {};
            pollfd p{fd, POLLIN, 0};
            if (ok && ::poll(&p, 1, 5000) == 1) ok = ::recv(fd, reply, 3, 0) >= 2 && std::strncmp(reply, "ok", 2) == 0;
            ::close(fd);
            if (ok) return {};
            return fail("the running instance did not take the command line");
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) return fail(sys_error("connect to the running instance"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
}  // namespace

fs::path instance_folder() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt != nullptr && *rt != '\0' && fs::is_directory(rt)) return fs::path(rt) / "tarnwick";
    return lifecycle::app_data_folder() / "run";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& folder,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    ::chmod(folder.c_str(), 0700);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::getuid())
        return fail(fmt::format("{} is not owned by this user", folder.string()));

    auto lock_path = folder / "instance.lock";
    auto socket_path = folder / "instance.sock";
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return fail(sys_error("open instance lock"));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        if (errno != EWOULDBLOCK) return fail(sys_error("lock instance"));
        // Another program runs: this start never becomes a second one, even
        // when the hand-over fails.
        if (auto h = hand_over(socket_path, args, cwd); !h) return fail(h.error().message(), kAnotherInstance);
        return std::unique_ptr<SingleInstance>();
    }
    // We hold the lock, so any socket file left is stale.
    fs::remove(socket_path, ec);
    auto addr = address(socket_path);
    if (!addr) {
        ::close(lock_fd);
        return fail(addr.error());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
        auto e = sys_error("instance socket");
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return fail(e);
    }
    ::chmod(socket_path.c_str(), 0600);
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path));
}

Result<void> SingleInstance::send_to_running(const fs::path& folder, const std::vector<std::string>& args,
                                             const std::string& cwd) {
    const auto lock_path = folder / "instance.lock";
    int lock_fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd < 0) return fail("Tarnwick is not running: start it first", kNotRunning);
    // A lock nobody holds is a program that ended (or never started here).
    if (::flock(lock_fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(lock_fd);
        return fail("Tarnwick is not running: start it first", kNotRunning);
    }
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
        errno = err;
        return fail(sys_error("lock instance"));
    }
    return hand_over(folder / "instance.sock", args, cwd);
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

SingleInstance::~SingleInstance() {
    stop_ = true;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(listen_fd_);
    std::error_code ec;
    fs::remove(socket_path_, ec);
    ::close(lock_fd_);
}

void SingleInstance::serve(Handoff on_handoff) {
    thread_ = std::thread([this, on_handoff = std::move(on_handoff)] {
        while (!stop_) {
            // Asleep until a second start connects or the end is signalled:
            // an idle program wakes for nothing here.
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int n = ::poll(p, wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? -1 : 500);
            if (n <= 0 || stop_) continue;
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                logger().warn("single instance: the hand-over socket failed; later starts are not handed over");
                break;
            }
            if (!(p[0].revents & POLLIN)) continue;
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                logger().warn("single instance: refused a caller of another user");
                ::close(c);
                continue;
            }
            std::string buf;
            char chunk[4096];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (buf.find('\n') == std::string::npos && buf.size() < kMaxMessage &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 200) <= 0) continue;
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            auto msg = nlohmann::json::parse(buf.substr(0, buf.find('\n')), nullptr, false);
            std::vector<std::string> args;
            std::string cwd;
            bool valid = msg.is_object() && msg.contains("args") && msg["args"].is_array();
            if (valid) {
                for (const auto& a : msg["args"]) {
                    if (!a.is_string()) {
                        valid = false;
                        break;
                    }
                    args.push_back(a.get<std::string>());
                }
                if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
            }
            if (valid) {
                ::send(c, "ok\n", 3, MSG_NOSIGNAL);
                ::close(c);
                on_handoff(std::move(args), std::move(cwd));
            } else {
                logger().warn("single instance: ignored a malformed hand-over");
                ::close(c);
            }
        }
    });
}

}  // namespace tarnwick::gui
