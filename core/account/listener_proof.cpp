#include "core/account/listener_proof.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/fs.h"
#include "base/unicode.h"

namespace tarnwick::listener_proof {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Separates this use of the token from every other.
constexpr std::string_view kLabel = "tarnwick-listener-proof-v1";
// A /health answer is small; a listener that sends more is not ours.
constexpr std::size_t kMaxAnswer = 64 * 1024;

std::string to_hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0x0F];
    }
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A loopback or wildcard address as /proc/net/tcp writes it.
bool local_address_reaches_loopback(std::string_view addr) {
    if (addr.size() == 8) return addr == "00000000" || addr.substr(6) == "7F";
    if (addr.size() == 32) {
        if (addr == "00000000000000000000000000000000" || addr == "00000000000000000000000001000000") return true;
        // ::ffff:a.b.c.d
        if (addr.substr(0, 24) == "0000000000000000FFFF0000")
            return addr.substr(24) == "00000000" || addr.substr(30) == "7F";
    }
    return false;
}

// A loopback or wildcard address as the kernel's socket report gives it.
bool diag_address_reaches_loopback(int family, const __be32 src[4]) {
    auto v4 = [](__be32 a) {
        const auto h = ntohl(a);
        return h == 0 || (h >> 24) == 127;
    };
    if (family == AF_INET) return v4(src[0]);
    if (src[0] != 0 || src[1] != 0) return false;
    if (src[2] == 0) return src[3] == 0 || src[3] == htonl(1);  // :: or ::1
    if (src[2] == htonl(0xFFFF)) return v4(src[3]);             // ::ffff:a.b.c.d
    return false;
}

// Asks the kernel's socket report (sock_diag) for the TCP sockets listening
// on the port. The kernel only walks its listening sockets, which stays
// cheap on a machine with thousands of connections, where reading
// /proc/net/tcp formats every one of them.
struct DiagAnswer {
    bool asked = false;  // false: the report could not be asked for
    std::optional<ListenerSocket> socket;
};
// NLMSG_OK, with the header's unsigned length compared as unsigned (the
// macro compares it with the int left, which clang's -Wsign-compare reports).
bool netlink_message_whole(const nlmsghdr* h, int left) {
    return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(left);
}
DiagAnswer diag_listener(std::uint16_t port) {
    Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return {};
    timeval tv{1, 0};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr head;
            inet_diag_req_v2 req;
        } ask{};
        ask.head.nlmsg_len = sizeof ask;
        ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.head.nlmsg_seq = static_cast<__u32>(family);
        ask.req.sdiag_family = static_cast<__u8>(family);
        ask.req.sdiag_protocol = IPPROTO_TCP;
        ask.req.idiag_states = 1u << TCP_LISTEN;
        ask.req.id.idiag_sport = htons(port);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return {};
        alignas(nlmsghdr) char buf[16384];
        std::optional<ListenerSocket> found;
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); netlink_message_whole(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) return {};
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (!found && ntohs(m->id.idiag_sport) == port && diag_address_reaches_loopback(family, m->id.idiag_src))
                    found = ListenerSocket{m->idiag_uid, m->idiag_inode};
            }
        }
        if (found) return {true, found};
    }
    return {true, std::nullopt};
}

}  // namespace

std::string new_challenge() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No random source: a challenge that no proof can be derived from in
        // advance is still needed, so take the kernel's source directly.
        std::ifstream in("/dev/urandom", std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    }
    return to_hex(bytes, sizeof bytes);
}

bool challenge_is_valid(std::string_view c) {
    if (c.size() < 16 || c.size() > 128) return false;
    for (char ch : c)
        if (!is_hex(ch)) return false;
    return true;
}

std::string proof_for(std::string_view token, std::uint16_t port, std::string_view challenge) {
    const std::string message = fmt::format("{}\n{}\n{}", kLabel, port, challenge);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), token.data(), int(token.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), mac, &len))
        return {};
    return to_hex(mac, len);
}

bool proof_matches(std::string_view token, std::uint16_t port, std::string_view challenge,
                   std::string_view presented) {
    const std::string expected = proof_for(token, port, challenge);
    if (expected.empty() || presented.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ lower(presented[i]));
    return diff == 0;
}

std::optional<unsigned> listener_uid_in(std::string_view text, std::uint16_t port) {
    const std::string want_port = fmt::format("{:04X}", port);
    std::istringstream in{std::string(text)};
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retr, uid;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
        if (state != "0A") continue;  // LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        if (local.substr(colon + 1) != want_port) continue;
        if (!local_address_reaches_loopback(std::string_view(local).substr(0, colon))) continue;
        try {
            return static_cast<unsigned>(std::stoul(uid));
        } catch (...) {
            continue;
        }
    }
    return std::nullopt;
}

std::optional<ListenerSocket> listener_socket(std::uint16_t port) { return diag_listener(port).socket; }

std::optional<unsigned> listener_uid(std::uint16_t port) {
    if (auto d = diag_listener(port); d.asked) {
        if (!d.socket) return std::nullopt;
        return d.socket->uid;
    }
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto table = try_read_file(file);
        if (!table) continue;
        if (auto uid = listener_uid_in(*table, port)) return uid;
    }
    return std::nullopt;
}

std::string foreign_text(std::uint16_t port, std::string_view why) {
    return fmt::format("the program listening on port {} is not the Tarnwick daemon ({})", port, why);
}

Check verify_daemon(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
    Check out;
    if (auto uid = listener_uid(port); uid && *uid != ::geteuid()) {
        out.verdict = Verdict::foreign;
        out.why = fmt::format("its socket belongs to user id {}", *uid);
        return out;
    }
    const auto deadline = Clock::now() + timeout;
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        out.why = std::strerror(errno);
        return out;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            out.why = std::strerror(errno);
            return out;
        }
        pollfd p{s.fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) != 1) {
            out.why = "connection timed out";
            out.timed_out = true;
            return out;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            out.why = std::strerror(err ? err : errno);
            return out;
        }
    }

    const std::string challenge = new_challenge();
    const std::string request = fmt::format(
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\nConnection: close\r\n\r\n", port, kChallengeHeader,
        challenge);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{s.fd, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) == 1) continue;
            out.why = "timed out sending the challenge";
            out.timed_out = true;
            return out;
        }
        out.why = std::strerror(errno);
        return out;
    }

    std::string answer;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, std::size_t(n));
            if (answer.size() > kMaxAnswer) {
                out.verdict = Verdict::foreign;
                out.why = "its /health answer is too large";
                return out;
            }
            continue;
        }
        if (n == 0) break;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{s.fd, POLLIN, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) == 1) continue;
            out.why = "no complete /health answer in time";
            out.timed_out = true;
            return out;
        }
        if (errno == EINTR) continue;
        if (!answer.empty()) break;
        out.why = std::strerror(errno);
        return out;
    }

    const auto head_end = answer.find("\r\n\r\n");
    if (answer.empty()) {
        out.why = "the connection closed without an answer";
        return out;
    }
    if (head_end == std::string::npos || !answer.starts_with("HTTP/1.")) {
        out.verdict = Verdict::foreign;
        out.why = "it does not answer HTTP";
        return out;
    }
    std::string_view head(answer.data(), head_end);
    const auto first_eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, first_eol);
    const auto sp = status_line.find(' ');
    if (sp != std::string_view::npos) out.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    out.body = answer.substr(head_end + 4);

    std::optional<std::string_view> proof;
    std::string_view rest = first_eol == std::string_view::npos ? std::string_view() : head.substr(first_eol + 2);
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (text::iequals_ascii(trim(line.substr(0, colon)), kProofHeader)) proof = trim(line.substr(colon + 1));
    }
    if (!proof) {
        out.verdict = Verdict::foreign;
        out.why = "it gave no proof of the API token";
        return out;
    }
    out.proof_given = true;
    if (!proof_matches(token, port, challenge, *proof)) {
        out.verdict = Verdict::foreign;
        out.why = "its proof of the API token is wrong";
        return out;
    }
    // The proof holds; the answer must still be the daemon's health document.
    const auto doc = nlohmann::json::parse(out.body, nullptr, false);
    const auto svc = doc.is_object() ? doc.find("service") : doc.end();
    if (out.status != 200 || !doc.is_object() || svc == doc.end() || *svc != "tarnwick_d") {
        out.verdict = Verdict::foreign;
        out.why = "its /health answer is not the daemon's";
        return out;
    }
    out.verdict = Verdict::ours;
    return out;
}

bool KeptProof::holds(std::uint16_t port, std::string_view token) {
    std::optional<ListenerSocket> kept;
    {
        MutexLock lock(mu_);
        if (!kept_ || kept_->port != port || kept_->token != token) return false;
        kept = kept_->socket;
    }
    const auto now = listener_socket(port);
    return now && *now == *kept && now->uid == ::geteuid();
}

void KeptProof::forget() {
    MutexLock lock(mu_);
    kept_.reset();
}

Check KeptProof::prove(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
    // The socket is read before and after the proof: only when the same
    // socket listened throughout is it the one that answered.
    const auto before = listener_socket(port);
    Check out = verify_daemon(port, token, timeout);
    const auto after = out.verdict == Verdict::ours ? listener_socket(port) : std::nullopt;
    MutexLock lock(mu_);
    if (out.verdict == Verdict::ours && before && after && *before == *after)
        kept_ = Kept{port, std::string(token), *after};
    else
        kept_.reset();
    return out;
}

Check KeptProof::check(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
    if (holds(port, token)) return Check{Verdict::ours, 0, {}, {}, false};
    return prove(port, token, timeout);
}

}  // namespace tarnwick::listener_proof
