// A small HTTP/1.1 server on a loopback port (chosen by the system) that
// answers like the daemon's local API: "/health", the bearer token check,
// the client hello and usage counts, and whatever a test adds. It records
// every request it gets. Also serves as a stand-in analytics relay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// Named apart from the fake model server's records: one test program may
// link both fakes, and two layouts under one name would break it.
struct DaemonRequest {
    std::string method;
    std::string target;  // path with query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // What the fake answered (for tests that check its answers are ones the
    // daemon could give).
    int reply_status = 0;
    std::string reply_body;
    // Which connection brought it: 1 for the first the fake accepted, and so on.
    std::uint64_t connection = 0;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::optional<std::string> header(const std::string& lower_name) const;
};

struct DaemonReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    // Close the connection without answering at all.
    bool hang_up = false;
    std::chrono::milliseconds delay{0};
    // Further reply headers, sent as given.
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeDaemon {
public:
    // `token`: the bearer token every route but "/health" requires; empty
    // accepts any request.
    explicit FakeDaemon(std::string token = {});
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    std::uint16_t port() const { return port_; }

    // Whether "/health" answers a client's listener challenge with the proof
    // that it holds the API token (its own token, or else the one in the
    // api-token file of the current HOME), as the daemon does. Off, it is a
    // squatter that only imitates the daemon's answers.
    void prove_listener(bool on);
    // Whether a connection stays open for the next request after a reply
    // (unless the request asked to close it), as the daemon's does. Off (the
    // default), every reply closes its connection.
    void keep_alive(bool on);

    // Answers for one path (without query); replaces the built-in answer.
    void on(const std::string& path, DaemonReply reply);
    // Answers computed per request; tried before the fixed answers.
    void on(const std::string& path, std::function<DaemonReply(const DaemonRequest&)> handler);
    // The answer for every path nothing else answers (404 by default).
    void on_unmatched(DaemonReply reply);

    std::vector<DaemonRequest> requests() const;
    std::vector<DaemonRequest> requests_to(const std::string& path) const;
    void clear_requests();

    // Waits until `count` requests to `path` have arrived or `limit` passed.
    bool wait_for(const std::string& path, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve();
    void handle(int fd, std::uint64_t connection);
    DaemonReply answer(const DaemonRequest& req);
    std::optional<std::string> proof_for(const DaemonRequest& req) const;

    std::string token_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    bool stopping_ = false;
    bool prove_ = true;
    bool keep_alive_ = false;
    std::uint64_t accepted_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<DaemonRequest> requests_;
    std::map<std::string, DaemonReply> fixed_;
    std::optional<DaemonReply> unmatched_;
    std::map<std::string, std::function<DaemonReply(const DaemonRequest&)>> handlers_;
    std::map<std::string, long> hello_seen_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
};

}  // namespace tarnwick::testing
