#include "testing/fake_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/account/api_token.h"
#include "core/account/listener_proof.h"

namespace tarnwick::testing {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool fake_daemon_send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

const char* phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

std::optional<std::string> DaemonRequest::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

FakeDaemon::FakeDaemon(std::string token) : token_(std::move(token)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    // As a server should: another program may take the port once this one
    // has stopped, as a test of who listens there may need.
    const int reuse = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
}

void FakeDaemon::on(const std::string& path, DaemonReply reply) {
    std::lock_guard lock(mutex_);
    fixed_[path] = std::move(reply);
}

void FakeDaemon::on(const std::string& path, std::function<DaemonReply(const DaemonRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

std::vector<DaemonRequest> FakeDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<DaemonRequest> FakeDaemon::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<DaemonRequest> out;
    for (const auto& r : requests_)
        if (r.path() == path) out.push_back(r);
    return out;
}

void FakeDaemon::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool FakeDaemon::wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const auto& r : requests_)
            if (r.path() == path) ++n;
        return n >= count;
    });
}

void FakeDaemon::serve() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, 100);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (rc <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd, connection = ++accepted_] {
            handle(fd, connection);
            {
                std::lock_guard inner(mutex_);
                open_fds_.erase(fd);
            }
            ::close(fd);
        });
    }
}

void FakeDaemon::handle(int fd, std::uint64_t connection) {
    std::string data;
    char buf[8192];
    for (;;) {
        // Read one request: head, then the body by Content-Length.
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        DaemonRequest req;
        req.connection = connection;
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(pos, e - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            pos = e + 2;
        }
        std::size_t length = 0;
        if (auto cl = req.header("content-length")) length = std::stoul(*cl);
        data.erase(0, head_end + 4);
        while (data.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        req.body = data.substr(0, length);
        data.erase(0, length);

        const DaemonReply reply = answer(req);
        req.reply_status = reply.status;
        req.reply_body = reply.body;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        cv_.notify_all();
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.hang_up) return;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + phrase(reply.status) + "\r\n";
        if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        if (auto proof = proof_for(req)) out += std::string(listener_proof::kProofHeader) + ": " + *proof + "\r\n";
        bool keep;
        {
            std::lock_guard lock(mutex_);
            keep = keep_alive_ && !stopping_;
        }
        if (keep)
            if (auto c = req.header("connection"); c && lower(*c).find("close") != std::string::npos) keep = false;
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += keep ? "\r\n" : "Connection: close\r\n\r\n";
        out += reply.body;
        fake_daemon_send_all(fd, out);
        if (!keep) return;
    }
}

void FakeDaemon::keep_alive(bool on) {
    std::lock_guard lock(mutex_);
    keep_alive_ = on;
}

void FakeDaemon::prove_listener(bool on) {
    std::lock_guard lock(mutex_);
    prove_ = on;
}

std::optional<std::string> FakeDaemon::proof_for(const DaemonRequest& req) const {
    {
        std::lock_guard lock(mutex_);
        if (!prove_) return std::nullopt;
    }
    const auto challenge = req.header("x-tarnwick-challenge");
    if (req.path() != "/health" || !challenge || !listener_proof::challenge_is_valid(*challenge)) return std::nullopt;
    std::optional<std::string> token = token_.empty() ? api_token::read_token_file(api_token::token_path())
                                                      : std::optional<std::string>(token_);
    if (!token) return std::nullopt;
    return listener_proof::proof_for(*token, port_, *challenge);
}

DaemonReply FakeDaemon::answer(const DaemonRequest& req) {
    const std::string path = req.path();
    std::function<DaemonReply(const DaemonRequest&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
    }
    if (path != "/health" && !token_.empty()) {
        if (req.header("authorization") != "Bearer " + token_)
            return DaemonReply{401, R"({"error":"unauthorized","kind":"auth"})"};
    }
    if (handler) return handler(req);
    {
        std::lock_guard lock(mutex_);
        if (auto it = fixed_.find(path); it != fixed_.end()) return it->second;
    }
    if (path == "/health") return DaemonReply{200, R"({"service":"tarnwick_d","status":"ok","version":"test"})"};
    if (path == "/stats/record") return DaemonReply{200, R"({"ok":true})"};
    if (path == "/mcp/client-hello") {
        const auto v = nlohmann::json::parse(req.body, nullptr, false);
        const bool heartbeat = v.is_object() && v.value("heartbeat", false);
        const std::string name = v.is_object() && v.contains("name") && v["name"].is_string() ? v["name"].get<std::string>() : "";
        std::lock_guard lock(mutex_);
        const bool is_new = !heartbeat && hello_seen_.find(name) == hello_seen_.end();
        hello_seen_[name] += 1;
        return DaemonReply{200, nlohmann::json{{"new", is_new}, {"ok", true}}.dump()};
    }
    std::lock_guard lock(mutex_);
    if (unmatched_) return *unmatched_;
    return DaemonReply{404, R"({"error":"no such route"})"};
}

void FakeDaemon::on_unmatched(DaemonReply reply) {
    std::lock_guard lock(mutex_);
    unmatched_ = std::move(reply);
}

}  // namespace tarnwick::testing
