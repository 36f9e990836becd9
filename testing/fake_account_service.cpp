#include "testing/fake_account_service.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/loopback.h"

namespace tarnwick::testing {

namespace {

std::string base64url(const std::string& in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3F];
    return out;
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        default: return "Internal Server Error";
    }
}

}  // namespace

struct FakeAccountService::Impl {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<std::thread> workers;

    mutable std::mutex mu;
    std::condition_variable cv;  // wakes a Slow reply when stopping
    Mode mode = Mode::Ok;
    std::string token = "header.e30.signature";
    std::optional<std::string> body;
    std::string error_body = "refused";
    std::chrono::milliseconds delay{0};
    std::vector<Request> requests;
    std::optional<Account> account;

    void serve() {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // One thread per connection, so a stalled reply does not hold
            // up the next request.
            workers.emplace_back([this, c] {
                handle(c);
                ::close(c);
            });
        }
        for (auto& w : workers) w.join();
    }

    void handle(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        Request r;
        auto line_end = req.find("\r\n");
        auto first = req.substr(0, line_end);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        std::size_t content_length = 0;
        while (pos < req.size()) {
            auto e = req.find("\r\n", pos);
            if (e == pos || e == std::string::npos) break;
            auto header = req.substr(pos, e - pos);
            auto colon = header.find(':');
            std::string name = header.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (name == "authorization") {
                auto v = header.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                r.authorization = v;
            } else if (name == "content-length") {
                content_length = std::strtoul(header.substr(colon + 1).c_str(), nullptr, 10);
            }
            pos = e + 2;
        }
        const auto body_at = req.find("\r\n\r\n") + 4;
        while (req.size() - body_at < content_length && content_length <= (1u << 20)) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        r.body = req.substr(body_at, content_length);
        if (r.method == "POST" && r.path == "/api/auth/sign-in/email") return sign_in(c, r);

        Mode m;
        std::string ok_body, err_body;
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mu);
            requests.push_back(r);
            m = mode;
            ok_body = body ? *body : nlohmann::json{{"token", token}}.dump();
            err_body = error_body;
            wait = delay;
        }
        if (m == Mode::HangUp) return;

        if (m == Mode::Slow) {
            std::unique_lock lock(mu);
            cv.wait_for(lock, wait, [&] { return stop.load(); });
        }
        int status = 200;
        std::string payload = ok_body;
        if (m == Mode::Unauthorized) status = 401;
        if (m == Mode::Forbidden) status = 403;
        if (m == Mode::ServerError) status = 500;
        if (status != 200) payload = err_body;
        send_all_bytes(c, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
                                      "close\r\n\r\n{}",
                                      status, reason(status), status == 200 ? "application/json" : "text/plain",
                                      payload.size(), payload));
    }

    void sign_in(int c, Request r) {
        std::optional<Account> a;
        {
            std::lock_guard lock(mu);
            requests.push_back(r);
            a = account;
        }
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        const bool ok = a && j.is_object() && j.value("email", "") == a->email && j.value("password", "") == a->password;
        if (!ok) {
            const std::string body = R"({"message":"Invalid email or password"})";
            send_all_bytes(c, fmt::format("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          body.size(), body));
            return;
        }
        const std::string body = nlohmann::json{{"user", {{"id", a->user_id}, {"email", a->email}}}}.dump();
        send_all_bytes(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nset-auth-token: {}\r\n"
                                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                      a->session_token, body.size(), body));
    }
};

FakeAccountService::FakeAccountService() : impl_(std::make_unique<Impl>()) {
    impl_->listen_fd = listen_on_loopback(impl_->port);
    impl_->thread = std::thread([this] { impl_->serve(); });
}

FakeAccountService::~FakeAccountService() {
    impl_->stop = true;
    impl_->cv.notify_all();
    impl_->thread.join();
    ::close(impl_->listen_fd);
}

std::string FakeAccountService::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::uint16_t FakeAccountService::port() const { return impl_->port; }

void FakeAccountService::set_mode(Mode mode) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = mode;
}
void FakeAccountService::set_token(std::string token) {
    std::lock_guard lock(impl_->mu);
    impl_->token = std::move(token);
    impl_->body.reset();
}
void FakeAccountService::set_body(std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->body = std::move(body);
}
void FakeAccountService::set_error_body(std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->error_body = std::move(body);
}
void FakeAccountService::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->delay = delay;
}
void FakeAccountService::set_account(Account account) {
    std::lock_guard lock(impl_->mu);
    impl_->account = std::move(account);
}
std::vector<FakeAccountService::Request> FakeAccountService::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}
std::size_t FakeAccountService::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

std::string unreachable_base_url() {
    std::uint16_t port = 0;
    int fd = listen_on_loopback(port);
    ::close(fd);  // nothing listens there any more: connections are refused
    return fmt::format("http://127.0.0.1:{}", port);
}

std::string make_token(const std::string& payload_json) {
    return "eyJhbGciOiJub25lIn0." + base64url(payload_json) + ".c2ln";
}

}  // namespace tarnwick::testing
