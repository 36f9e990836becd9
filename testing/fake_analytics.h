// A fake analytics service on a loopback port: accepts every request,
// answers 200 and records what it was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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
    // The whole requests (head and body) received so far, in order.
    std::vector<std::string> requests() const;
    // The JSON bodies of the requests, once `n` have arrived (or after 10 s).
    std::vector<nlohmann::json> bodies(std::size_t n = 0) const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace tarnwick::testing
