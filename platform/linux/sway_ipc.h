// One connection to sway's IPC socket ($SWAYSOCK): requests and their
// replies, and the events of a subscription, in sway's framing (a magic
// word, the payload's length and its type, then the JSON payload).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend::sway_ipc {

using namespace std::chrono_literals;

// The message types of sway's IPC that are asked here, and the events.
constexpr std::uint32_t kSubscribe = 2, kGetOutputs = 3, kGetTree = 4;
constexpr std::uint32_t kEventBit = 0x80000000u, kWorkspaceEvent = kEventBit | 0, kWindowEvent = kEventBit | 3;
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// A tree larger than this is no answer of sway's.
constexpr std::uint32_t kMaxPayload = 64u << 20;

// One connection to sway's socket.
class Ipc {
public:
    static Result<Ipc> connect(const std::string& path) {
        if (path.empty()) return fail("no sway socket is named", std::string(errc::unavailable));
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) return fail("the sway socket's path is too long", std::string(errc::unavailable));
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("no socket for sway", std::string(errc::unavailable));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return fail("sway's socket does not answer", std::string(errc::unavailable));
        }
        return Ipc(fd);
    }
    Ipc(Ipc&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Ipc& operator=(Ipc&&) = delete;
    ~Ipc() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

    bool send(std::uint32_t type, const std::string& payload) {
        std::string m(kMagic, sizeof kMagic);
        const auto len = static_cast<std::uint32_t>(payload.size());
        m.append(reinterpret_cast<const char*>(&len), 4);
        m.append(reinterpret_cast<const char*>(&type), 4);
        m += payload;
        for (std::size_t at = 0; at < m.size();) {
            const ssize_t n = ::send(fd_, m.data() + at, m.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next message (a reply or an event): its type and payload; none
    // when the socket closed, broke or stayed silent past `patience`.
    std::optional<std::pair<std::uint32_t, std::string>> receive(std::optional<std::chrono::milliseconds> patience) {
        char head[14];
        if (!read_all(head, sizeof head, patience) || std::memcmp(head, kMagic, sizeof kMagic) != 0) return std::nullopt;
        std::uint32_t len = 0, type = 0;
        std::memcpy(&len, head + 6, 4);
        std::memcpy(&type, head + 10, 4);
        if (len > kMaxPayload) return std::nullopt;
        std::string body(len, '\0');
        if (len > 0 && !read_all(body.data(), len, 5s)) return std::nullopt;
        return std::make_pair(type, std::move(body));
    }

    // The reply to one request (events of a subscription are skipped).
    std::optional<std::string> ask(std::uint32_t type, const std::string& payload) {
        if (!send(type, payload)) return std::nullopt;
        for (;;) {
            auto m = receive(5s);
            if (!m) return std::nullopt;
            if (m->first == type) return std::move(m->second);
        }
    }

private:
    explicit Ipc(int fd) : fd_(fd) {}
    bool read_all(char* out, std::size_t n, std::optional<std::chrono::milliseconds> patience) {
        for (std::size_t at = 0; at < n;) {
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, patience ? static_cast<int>(patience->count()) : -1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            const ssize_t got = ::recv(fd_, out + at, n - at, 0);
            if (got <= 0) return false;
            at += static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
};

}  // namespace tarnwick::platform::linux_backend::sway_ipc
