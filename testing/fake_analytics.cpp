#include "testing/fake_analytics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/net/http.h"
#include "testing/loopback.h"

namespace tarnwick::testing {

namespace {

std::string path_of(const std::string& request) {
    auto sp = request.find(' ');
    if (sp == std::string::npos) return {};
    auto end = request.find(' ', sp + 1);
    return request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

std::string body_of(const std::string& request) {
    auto end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

}  // namespace

FakeAnalytics::FakeAnalytics() {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

FakeAnalytics::~FakeAnalytics() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    if (hold_ >= 0) ::close(hold_);
}

int FakeAnalytics::open_listener(std::uint16_t port) {
    const auto refused = std::runtime_error("the fake analytics service could not take its port back");
    int fd = -1;
    try {
        fd = bind_on_loopback(port, true);
    } catch (const std::runtime_error&) {
        throw refused;
    }
    if (::listen(fd, 16) != 0) {
        ::close(fd);
        throw refused;
    }
    return fd;
}

void FakeAnalytics::go_down() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // The port stays bound, not listening, while the service is down:
    // connections are refused, and no other program asking for a free port
    // is given it meanwhile (as a parallel test's server would be).
    // The serve loop's poll keeps the closed listener alive until it
    // returns (within 50 ms); until then the port is still ours.
    for (int i = 0; i < 100 && hold_ < 0; ++i) {
        std::uint16_t port = port_;
        try {
            hold_ = bind_on_loopback(port, true);
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void FakeAnalytics::come_back() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) fd_ = open_listener(port_);
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
}

void FakeAnalytics::answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(path, std::make_pair(status, std::move(body)));
}

void FakeAnalytics::serve() {
    for (;;) {
        int fd = -1;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            fd = fd_;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = -1;
        {
            // The listener may have been closed by go_down() meanwhile.
            std::lock_guard lock(mu_);
            if (fd_ != fd) continue;
            c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (c >= 0) handle(c);
    }
}

void FakeAnalytics::handle(int c) {
    std::string request;
    char buf[4096];
    for (;;) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto lower = text::to_lower_ascii(request.substr(0, end));
        auto cl = lower.find("content-length:");
        std::size_t body = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        if (request.size() >= end + 4 + body) break;
    }
    int status = 200;
    std::string reply_body = "{\"status\":1}";
    {
        // The request is on record before its answer leaves: a test that
        // got the answer finds the request among requests() at once.
        std::lock_guard lock(mu_);
        const auto path = path_of(request);
        std::size_t best = 0;
        for (const auto& [prefix, a] : answers_)
            if (path.starts_with(prefix) && prefix.size() >= best) {
                best = prefix.size();
                status = a.first;
                reply_body = a.second;
            }
        requests_.push_back(std::move(request));
    }
    const std::string reply = "HTTP/1.1 " + net::status_text(status) + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(reply_body.size()) +
                              "\r\nConnection: close\r\n\r\n" + reply_body;
    send_all_bytes(c, reply);
    ::close(c);
}

std::string FakeAnalytics::address() const { return base() + "/"; }

std::string FakeAnalytics::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeAnalytics::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<nlohmann::json> FakeAnalytics::bodies(std::size_t n) const { return bodies_to("", n); }

std::vector<nlohmann::json> FakeAnalytics::bodies_to(const std::string& path, std::size_t n) const {
    auto matching = [&] {
        std::vector<std::string> out;
        for (const auto& r : requests())
            if (path_of(r).starts_with(path)) out.push_back(body_of(r));
        return out;
    };
    for (int i = 0; i < 1000 && matching().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<nlohmann::json> out;
    for (const auto& b : matching()) out.push_back(nlohmann::json::parse(b, nullptr, false));
    return out;
}

}  // namespace tarnwick::testing
