// A fake support-conversations service for tests, on a loopback port chosen
// by the system: answers the remote configuration (GET /array/<key>/config)
// and the widget message route (POST /api/conversations/v1/widget/message)
// with replies the test scripts, and records every request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

class FakeSupportService {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    struct Request {
        std::string method;
        std::string path;  // with the query
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    FakeSupportService();
    ~FakeSupportService();
    FakeSupportService(const FakeSupportService&) = delete;
    FakeSupportService& operator=(const FakeSupportService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // The remote configuration's reply; by default support is on with the
    // widget token "widget-token".
    void set_config(Reply reply);
    // Replies to the next messages, in order; once used up, every message
    // is accepted with {"ticket_id": "ticket-1", "ticket_status": "new"}.
    void queue_message_replies(std::vector<Reply> replies);

    std::vector<Request> requests() const;
    // The requests to the message route only.
    std::vector<Request> messages() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
