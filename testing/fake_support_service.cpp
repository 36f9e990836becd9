#include "testing/fake_support_service.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/net/http.h"
#include "testing/loopback.h"

namespace tarnwick::testing {

struct FakeSupportService::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    mutable std::mutex mu;
    Reply config{200, R"({"conversations":{"enabled":true,"token":"widget-token"}})", {}};
    std::deque<Reply> message_replies;
    std::vector<Request> requests;

    void serve() {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    // One request per connection; the reply closes it.
    void handle(int c) {
        std::string data;
        char buf[8192];
        std::size_t head_end = std::string::npos;
        std::size_t want = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    Request probe = parse_head(data.substr(0, head_end));
                    auto cl = probe.headers.find("content-length");
                    want = head_end + 4 + (cl == probe.headers.end() ? 0 : std::stoul(cl->second));
                }
            }
            if (head_end != std::string::npos && data.size() >= want) break;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request r = parse_head(data.substr(0, head_end));
        r.body = data.substr(head_end + 4, want - head_end - 4);
        Reply reply{404, "not found", {}};
        {
            std::lock_guard lock(mu);
            requests.push_back(r);
            if (r.method == "GET" && r.path.starts_with("/array/")) {
                reply = config;
            } else if (r.method == "POST" && r.path == "/api/conversations/v1/widget/message") {
                if (!message_replies.empty()) {
                    reply = message_replies.front();
                    message_replies.pop_front();
                } else {
                    reply = Reply{200, R"({"ticket_id":"ticket-1","ticket_status":"new"})", {}};
                }
            }
        }
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                       net::reason_phrase(reply.status), reply.body.size());
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        send_all_bytes(c, head + "\r\n" + reply.body);
    }

    static Request parse_head(const std::string& head) {
        Request r;
        auto line_end = head.find("\r\n");
        auto first = head.substr(0, line_end);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            auto header = head.substr(pos, e - pos);
            auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = header.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                auto v = header.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                r.headers[name] = v;
            }
            pos = e + 2;
        }
        return r;
    }
};

FakeSupportService::FakeSupportService() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = listen_on_loopback(impl_->port);
    impl_->thread = std::thread([this] { impl_->serve(); });
}

FakeSupportService::~FakeSupportService() {
    impl_->stop = true;
    impl_->thread.join();
    ::close(impl_->listen_fd);
}

std::string FakeSupportService::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void FakeSupportService::set_config(Reply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->config = std::move(reply);
}

void FakeSupportService::queue_message_replies(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mu);
    for (auto& r : replies) impl_->message_replies.push_back(std::move(r));
}

std::vector<FakeSupportService::Request> FakeSupportService::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::vector<FakeSupportService::Request> FakeSupportService::messages() const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.method == "POST") out.push_back(r);
    return out;
}

}  // namespace tarnwick::testing
