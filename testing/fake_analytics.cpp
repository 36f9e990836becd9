#include "testing/fake_analytics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

FakeAnalytics::FakeAnalytics() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            for (;;) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, std::size_t(n));
                auto end = request.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = request.find("Content-Length: ");
                std::size_t body = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
                if (request.size() >= end + 4 + body) break;
            }
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)::write(c, reply, sizeof reply - 1);
            ::close(c);
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(request));
        }
    });
}

FakeAnalytics::~FakeAnalytics() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
}

std::string FakeAnalytics::address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> FakeAnalytics::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<nlohmann::json> FakeAnalytics::bodies(std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(mu_);
            if (requests_.size() >= n) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<nlohmann::json> out;
    for (const auto& r : requests()) out.push_back(nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4)));
    return out;
}

}  // namespace tarnwick::testing
