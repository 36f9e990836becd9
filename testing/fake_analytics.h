// A fake analytics service on a loopback port: answers every request (200
// unless a test sets another status or body for a path) and records what
// it was sent. It can go down (its port refuses connections) and come back
// on the same port, as a service behind a lost network does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::testing {

class FakeAnalytics {
public:
    FakeAnalytics();
    ~FakeAnalytics();
    FakeAnalytics(const FakeAnalytics&) = delete;
    FakeAnalytics& operator=(const FakeAnalytics&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string address() const;
    // The same without the trailing "/", as a base address setting.
    std::string base() const;
    // The whole requests (head and body) received so far, in order.
    std::vector<std::string> requests() const;
    // The JSON bodies of the requests, once `n` have arrived (or after 10 s).
    std::vector<nlohmann::json> bodies(std::size_t n = 0) const;
    // The JSON bodies of the requests whose path begins with `path`, once
    // `n` of them have arrived (or after 10 s).
    std::vector<nlohmann::json> bodies_to(const std::string& path, std::size_t n = 0) const;

    // The answer to requests whose path begins with `path` (the longest
    // match wins).
    void answer(const std::string& path, int status, std::string body = "{\"status\":1}");

    // Closes the port: connections are refused until come_back().
    void go_down();
    void come_back();

private:
    void serve();
    void handle(int fd);
    int open_listener(std::uint16_t port);

    int fd_ = -1;
    int hold_ = -1;  // the port's hold while the service is down
    std::uint16_t port_ = 0;
    bool stopping_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::pair<std::string, std::pair<int, std::string>>> answers_;
    std::thread thread_;
};

}  // namespace tarnwick::testing
