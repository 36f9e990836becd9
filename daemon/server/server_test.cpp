// Drives the real server on a loopback port with raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include "base/blocking.h"
#include "daemon/server/app_state_cell.h"
#include "core/api/body_decode.h"
#include "core/net/http.h"
#include "daemon/server/clients.h"
#include "daemon/server/routes.h"
#include "daemon/server/server.h"
#include "daemon/server/test_client.h"

namespace tarnwick::server::testing {

std::size_t reply_end(std::string_view raw, bool head_request) {
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return 0;
    std::size_t length = 0;
    const std::string_view head = raw.substr(0, head_end + 2);
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2);
        if (line.size() > 15 && ::strncasecmp(line.data(), "content-length:", 15) == 0)
            length = std::strtoull(line.data() + 15, nullptr, 10);
    }
    const std::size_t end = head_end + 4 + (head_request ? 0 : length);
    return raw.size() >= end ? end : 0;
}

RawReply exchange(std::uint16_t port, std::string_view request, bool close_send) {
    RawReply r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return r;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before reading everything
        sent += std::size_t(n);
    }
    if (close_send) ::shutdown(fd, SHUT_WR);
    const bool head_request = request.starts_with("HEAD ");
    char buf[65536];
    const auto kept = [&] {
        const std::size_t end = reply_end(r.raw, head_request);
        return !close_send && end != 0 && r.raw.substr(0, end).find("\r\nConnection: close\r\n") == std::string::npos;
    };
    while (!kept()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = n == 0 || errno != EAGAIN;
            break;
        }
        r.raw.append(buf, std::size_t(n));
    }
    if (kept()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        r.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (n > 0) r.raw.append(buf, std::size_t(n));
    }
    ::close(fd);
    auto end = r.raw.find("\r\n\r\n");
    if (r.raw.starts_with("HTTP/1.1 ") && end != std::string::npos) {
        r.status = std::atoi(r.raw.c_str() + 9);
        r.head = r.raw.substr(0, end + 4);
        r.body = r.raw.substr(end + 4);
    }
    return r;
}

}  // namespace tarnwick::server::testing

namespace tarnwick::server {
namespace {

using testing::exchange;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kServerToken(64, 'a');

std::string get(std::string_view target, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}\r\n", target, kServerToken,
                       extra);
}

std::string server_post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n{}\r\n{}",
        path, kServerToken, body.size(), extra, body);
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto table = std::make_unique<RouteTable>();
        ASSERT_TRUE(register_mcp_client_routes(*table));
        // Two routes that show what reaches a handler (neither declares a
        // reply record, so each may answer with what it got).
        ASSERT_TRUE(table->add_get_sync(api::routes::get_context, [](const GetRequest& r) -> RouteResult {
            nlohmann::json q = nlohmann::json::object();
            for (const auto& [k, v] : r.query) q[k] = v;
            return nlohmann::json{{"query", q}, {"path", r.path}};
        }));
        static const api::wire::RecordSpec add{"Req", {api::wire::required("text", api::wire::string_t())}};
        ASSERT_TRUE(table->add_post_sync(api::routes::post_rewrite_feedback_record, [](const PostRequest& r) -> RouteResult {
            auto req = api::wire::decode_record(r.body, add);
            if (!req) return std::unexpected(invalid_body(req.error()));
            return nlohmann::json{{"ok", true}, {"bytes", (*req)["text"].get<std::string>().size()}};
        }));
        ASSERT_TRUE(table->add_get_sync(api::routes::get_rules, [](const GetRequest&) -> RouteResult {
            return std::unexpected(RouteError::inline_failure("focus moved", "focus_changed", "to another window"));
        }));
        start(std::move(*table));
    }

    void start(RouteTable table) {
        ServerConfig cfg;
        cfg.port = 0;
        cfg.load_token = [] { return Result<std::string>(kServerToken); };
        cfg.state = cell;
        cfg.routes = std::make_shared<RouteTable>(std::move(table));
        cfg.clients = clients;
        cfg.version = "9.9.9";
        cfg.read_timeout = std::chrono::milliseconds(300);
        cfg.drain_limit = std::chrono::milliseconds(500);
        cfg.blocking = pool ? &*pool : nullptr;
        if (max_connections) cfg.max_connections = *max_connections;
        auto s = start_server(io, std::move(cfg));
        ASSERT_TRUE(s) << s.error().to_string();
        server = std::move(*s);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }

    void TearDown() override {
        server.stop();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    testing::RawReply send(std::string_view request, bool close_send = false) {
        return exchange(server.port(), request, close_send);
    }

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<AppStateCell> cell = std::make_shared<AppStateCell>();
    std::shared_ptr<ClientRecords> clients = std::make_shared<ClientRecords>();
    // Where blocking routes run, when a test gives one.
    std::optional<BlockingPool> pool;
    // The server's cap on connections, when a test sets one.
    std::optional<std::size_t> max_connections;
    ServerHandle server;
};

struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // exact body; empty: not checked
    bool close_send = false;
};

void run_cases(ServerTest& t, const std::vector<Case>& cases,
               const std::function<testing::RawReply(std::string_view, bool)>& send) {
    (void)t;
    for (const auto& c : cases) {
        auto r = send(c.request, c.close_send);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.name;
        }
        // A reply says it closes the connection exactly when it does.
        if (r.status != 0 && !c.close_send) {
            EXPECT_EQ(r.head.find("\r\nConnection: close\r\n") != std::string::npos, r.closed) << c.name;
        }
    }
}

TEST_F(ServerTest, BootGateServesOnlyHealthUntilStatePublished) {
    auto sender = [this](std::string_view r, bool c) { return send(r, c); };
    const std::string starting = R"({"error":"Tarnwick is still starting up","kind":"daemon_starting"})";
    run_cases(*this,
              {
                  {"health without secret", "GET /health HTTP/1.1\r\n\r\n", 200,
                   R"({"service":"tarnwick_d","status":"starting","version":"9.9.9"})"},
                  {"route while booting", get("/context"), 503, starting},
                  {"batch while booting", server_post("/batch", "[]"), 503, starting},
                  {"health with slash is a route", get("/health/"), 503, starting},
                  {"health with slash needs the secret", "GET /health/ HTTP/1.1\r\n\r\n", 401, ""},
                  {"unknown route while booting", get("/nope"), 503, starting},
              },
              sender);
    ASSERT_TRUE(cell->publish(nullptr));
    EXPECT_FALSE(cell->publish(nullptr));
    run_cases(*this,
              {
                  {"health after boot", "GET /health HTTP/1.1\r\n\r\n", 200,
                   R"({"service":"tarnwick_d","status":"ok","version":"9.9.9"})"},
                  {"route after boot", get("/context"), 200, R"({"path":"/context","query":{}})"},
              },
              sender);
}

TEST_F(ServerTest, ExactWireFormOfErrorReply) {
    auto r = send("GET /context HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.raw,
              "HTTP/1.1 401\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
              "{\"error\":\"Unauthorized\"}");
}

class BootedServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        cell->publish(nullptr);
    }
};

TEST_F(BootedServerTest, HostOriginAndSecretGates) {
    auto sender = [this](std::string_view r, bool c) { return send(r, c); };
    auto with_host = [](std::string_view host) {
        return fmt::format("GET /context HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", host, kServerToken);
    };
    auto with_auth = [](std::string_view auth) {
        return fmt::format("GET /context HTTP/1.1\r\nAuthorization: {}\r\n\r\n", auth);
    };
    const std::string forbidden = R"({"error":"Forbidden"})";
    const std::string unauthorized = R"({"error":"Unauthorized"})";
    run_cases(*this,
              {
                  {"localhost with port", with_host("localhost:3333"), 200, ""},
                  {"ipv4 loopback", with_host("127.0.0.1"), 200, ""},
                  {"bracketed ipv6 with port", with_host("[::1]:3333"), 200, ""},
                  {"bare ipv6", with_host("::1"), 200, ""},
                  {"no host header", with_auth("Bearer " + kServerToken), 200, ""},
                  {"upper-case localhost", with_host("LOCALHOST"), 403, forbidden},
                  {"other loopback address", with_host("127.0.0.2"), 403, forbidden},
                  {"empty host", with_host(""), 403, forbidden},
                  {"remote name", with_host("evil.example:3333"), 403, forbidden},
                  {"origin null with right secret", get("/context", "Origin: null\r\n"), 403, forbidden},
                  {"origin on health", "GET /health HTTP/1.1\r\nOrigin: http://localhost\r\n\r\n", 403, forbidden},
                  {"no authorization", "GET /context HTTP/1.1\r\n\r\n", 401, unauthorized},
                  {"lower-case scheme", with_auth("bearer " + kServerToken), 401, unauthorized},
                  {"two spaces after scheme", with_auth("Bearer  " + kServerToken), 401, unauthorized},
                  {"wrong last byte", with_auth("Bearer " + std::string(63, 'a') + "b"), 401, unauthorized},
                  {"prefix of the secret", with_auth("Bearer " + std::string(63, 'a')), 401, unauthorized},
                  {"secret plus a byte", with_auth("Bearer " + kServerToken + "a"), 401, unauthorized},
                  {"header names in any case", fmt::format("GET /context HTTP/1.1\r\nAUTHORIZATION: Bearer {}\r\n\r\n", kServerToken), 200, ""},
              },
              sender);
}

TEST_F(BootedServerTest, RequestLineAndHeadLimits) {
    auto sender = [this](std::string_view r, bool c) { return send(r, c); };
    auto headers = [](int n) {
        std::string h = get("/context").substr(0, get("/context").size() - 2);
        for (int i = 0; i < n - 2; ++i) h += fmt::format("X-Filler-{}: {}\r\n", i, i);
        return h + "\r\n";
    };
    const std::string too_large = R"({"error":"Request header fields too large"})";
    const std::string bad = R"({"error":"Bad Request"})";
    run_cases(*this,
              {
                  {"nothing sent", "", 400, bad, true},
                  {"empty line", "\r\n\r\n", 400, bad},
                  {"one word", "GET\r\n\r\n", 400, bad},
                  {"non-UTF-8 request line", "GET /to\xff\xfe HTTP/1.1\r\n\r\n", 400, bad},
                  {"lower-case method reaches POST", "post /rewrite-feedback/record HTTP/1.1\r\nAuthorization: Bearer " + kServerToken +
                       "\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"text\":\"x\"}", 200,
                   R"({"bytes":1,"ok":true})"},
                  {"100 header lines", headers(100), 200, ""},
                  {"101 header lines", headers(101), 431, too_large},
                  {"head over 64 KiB", get("/context", "X-Big: " + std::string(70000, 'x') + "\r\n"), 431, too_large},
                  {"request line over 64 KiB", "GET /" + std::string(70000, 'x') + " HTTP/1.1\r\n\r\n", 431, too_large},
                  {"non-UTF-8 header line", get("/context", "X-Bad: \xc3\x28\r\n"), 0, ""},
                  {"bare LF line does not end the head", "GET /context HTTP/1.1\r\n\n" "Authorization: Bearer " + kServerToken + "\r\n\r\n", 200, ""},
                  {"head ended by end of input", "GET /context HTTP/1.1\r\nAuthorization: Bearer " + kServerToken + "\r\n", 200, "", true},
                  {"query decoded", get("/context?q=caf%C3%A9&limit=5&flag"), 200,
                   R"({"path":"/context","query":{"limit":"5","q":"café"}})"},
                  {"trailing slash is unknown", get("/context/"), 404, R"({"error":"Not found: /context/"})"},
                  {"post-only path under GET", get("/rewrite-feedback/record"), 404, R"({"error":"Not found: /rewrite-feedback/record"})"},
                  {"DELETE reaches GET routes", "DELETE /context HTTP/1.1\r\nAuthorization: Bearer " + kServerToken + "\r\n\r\n", 200, ""},
                  {"listed route without handler", get("/followups"), 404, R"({"error":"Not found: /followups"})"},
                  {"route error with kind and detail", get("/rules"), 500,
                   R"({"detail":"to another window","error":"focus moved","kind":"focus_changed"})"},
              },
              sender);
}

TEST_F(BootedServerTest, PostContentTypeLengthAndBody) {
    auto sender = [this](std::string_view r, bool c) { return send(r, c); };
    auto raw_post = [](std::string_view headers, std::string_view body) {
        return fmt::format("POST /rewrite-feedback/record HTTP/1.1\r\nAuthorization: Bearer {}\r\n{}\r\n{}", kServerToken, headers, body);
    };
    const std::string ok = R"({"bytes":1,"ok":true})";
    const std::string eof_body = R"~({"error":"invalid body: unexpected end of the text in a value (line 1, column 0)"})~";
    run_cases(*this,
              {
                  {"json with charset", raw_post("Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 12\r\n", R"({"text":"x"})"), 200, ok},
                  {"no content type", raw_post("Content-Length: 12\r\n", R"({"text":"x"})"), 415,
                   R"({"error":"Content-Type must be application/json"})"},
                  {"text/plain", raw_post("Content-Type: text/plain\r\nContent-Length: 12\r\n", R"({"text":"x"})"), 415, ""},
                  {"POST to health checks content type first", "POST /health HTTP/1.1\r\n\r\n", 415, ""},
                  {"16 MiB + 1 refused before the body", raw_post("Content-Type: application/json\r\nContent-Length: 16777217\r\n", std::string(100000, ' ')), 413,
                   R"({"error":"Request body too large"})"},
                  {"negative length counts as 0", raw_post("Content-Type: application/json\r\nContent-Length: -5\r\n", ""), 400, eof_body},
                  {"non-numeric length counts as 0", raw_post("Content-Type: application/json\r\nContent-Length: 12abc\r\n", ""), 400, eof_body},
                  {"plus sign allowed", raw_post("Content-Type: application/json\r\nContent-Length: +12\r\n", R"({"text":"x"})"), 200, ok},
                  {"chunked body is not read", raw_post("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", "c\r\n{\"text\":\"x\"}\r\n0\r\n\r\n"), 400, eof_body},
                  {"short body gets no reply", raw_post("Content-Type: application/json\r\nContent-Length: 50\r\n", R"({"text":"x"})"), 0, "", true},
                  {"bytes past the body ignored", raw_post("Content-Type: application/json\r\nContent-Length: 12\r\n", R"({"text":"x"}garbage)"), 200, ok},
                  {"refused 401 with a body is still readable", "POST /rewrite-feedback/record HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x'), 401, ""},
              },
              sender);
}

TEST_F(BootedServerTest, ExactlySixteenMebibytesIsRead) {
    std::string text(16 * 1024 * 1024 - 11, 'x');
    auto r = send(server_post("/rewrite-feedback/record", R"({"text":")" + text + R"("})"));
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, fmt::format(R"({{"bytes":{},"ok":true}})", text.size()));
}

// One client connection read reply by reply.
struct Conversation {
    int fd = -1;
    std::string received;

    explicit Conversation(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
        timeval tv{10, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Conversation() {
        if (fd >= 0) ::close(fd);
    }
    bool send(std::string_view s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // The next whole reply; what came before the server closed when none.
    std::string reply(bool head_request = false) {
        char buf[65536];
        std::size_t end = 0;
        while ((end = testing::reply_end(received, head_request)) == 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, std::size_t(n));
        }
        if (end == 0) end = received.size();
        std::string out = received.substr(0, end);
        received.erase(0, end);
        return out;
    }
    // The server closes the connection with nothing more sent.
    bool closed_without_more() {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        return n == 0 && received.empty();
    }
};

std::string ok_reply(std::string_view body, bool close) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", body.size(),
                       close ? "Connection: close\r\n" : "", body);
}

TEST_F(BootedServerTest, AConnectionCarriesRequestsInOrderUntilOneAsksToClose) {
    Conversation c(server.port());
    // Sent together, before any reply is read.
    ASSERT_TRUE(c.send(get("/context?n=1") + get("/context?n=2")));
    EXPECT_EQ(c.reply(), ok_reply(R"({"path":"/context","query":{"n":"1"}})", false));
    EXPECT_EQ(c.reply(), ok_reply(R"({"path":"/context","query":{"n":"2"}})", false));
    // A reply to HEAD is its head alone, and the next request follows it.
    ASSERT_TRUE(c.send("HEAD /health HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.reply(true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 56\r\n\r\n");
    // A body ends where its length says; the next request starts there.
    ASSERT_TRUE(c.send(server_post("/rewrite-feedback/record", R"({"text":"xyz"})") +
                       get("/context?n=3", "Connection: close\r\n")));
    EXPECT_EQ(c.reply(), ok_reply(R"({"bytes":3,"ok":true})", false));
    EXPECT_EQ(c.reply(), ok_reply(R"({"path":"/context","query":{"n":"3"}})", true));
    EXPECT_TRUE(c.closed_without_more());
}

TEST_F(BootedServerTest, WhatClosesAConnectionAfterItsReply) {
    const std::string auth = "Authorization: Bearer " + kServerToken + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"an HTTP/1.1 request", get("/context"), 200, false},
        {"a route's failure", get("/rules"), 500, false},
        {"an unknown route", get("/nowhere"), 404, false},
        {"Connection: close", get("/context", "Connection: close\r\n"), 200, true},
        {"close among other tokens", get("/context", "connection: keep-alive, Close\r\n"), 200, true},
        {"HTTP/1.0", "GET /context HTTP/1.0\r\n" + auth + "\r\n", 200, true},
        {"no version", "GET /context\r\n" + auth + "\r\n", 200, true},
        {"a chunked body", server_post("/rewrite-feedback/record", "", "Transfer-Encoding: chunked\r\n"), 400, true},
        {"a GET announcing a body", get("/context", "Content-Length: 5\r\n") + "hello", 200, true},
        {"a refusal", "GET /context HTTP/1.1\r\n\r\n", 401, true},
        {"a refused content type", "POST /rewrite-feedback/record HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 415,
         true},
    };
    for (const auto& k : cases) {
        Conversation c(server.port());
        ASSERT_TRUE(c.send(k.request)) << k.name;
        const std::string reply = c.reply();
        EXPECT_THAT(reply, StartsWith(fmt::format("HTTP/1.1 {}", k.status))) << k.name << "\n" << reply;
        EXPECT_EQ(reply.find("\r\nConnection: close\r\n") != std::string::npos, k.closes) << k.name << "\n" << reply;
        if (k.closes) {
            EXPECT_TRUE(c.closed_without_more()) << k.name;
            continue;
        }
        ASSERT_TRUE(c.send(get("/context?next=1", "Connection: close\r\n"))) << k.name;
        EXPECT_EQ(c.reply(), ok_reply(R"({"path":"/context","query":{"next":"1"}})", true)) << k.name;
        EXPECT_TRUE(c.closed_without_more()) << k.name;
    }
    // A kept connection left silent is held to the read time-out, then
    // closed without a word.
    Conversation idle(server.port());
    ASSERT_TRUE(idle.send(get("/context")));
    EXPECT_EQ(idle.reply(), ok_reply(R"({"path":"/context","query":{}})", false));
    EXPECT_TRUE(idle.closed_without_more());
}

TEST_F(BootedServerTest, TheProgramsHttpClientMakesItsCallsOverOneKeptConnection) {
    // The client the desktop program and the bridge call the daemon with.
    auto client = net::Client::create();
    ASSERT_TRUE(client) << client.error().to_string();
    for (int i = 0; i < 5; ++i) {
        net::Request r;
        r.url = fmt::format("http://127.0.0.1:{}/context?n={}", server.port(), i);
        r.headers = {{"Authorization", "Bearer " + kServerToken}};
        r.loopback_only = true;
        r.timeout = std::chrono::seconds(10);
        const net::Reply got = (*client)->perform(r);
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, fmt::format(R"({{"path":"/context","query":{{"n":"{}"}}}})", i));
        EXPECT_EQ(got.header("connection"), std::nullopt) << "call " << i;
        // The one connection stays with the server between calls.
        EXPECT_EQ(server.connections(), 1u) << "call " << i;
    }
}

TEST_F(ServerTest, AKeptConnectionIsReadAndAnsweredOnOneServerThreadAroundBlockingWork) {
    // The thread a handler runs on, by name and identity.
    const auto where = [] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return nlohmann::json{{"thread", name}, {"id", std::hash<std::thread::id>{}(std::this_thread::get_id())}};
    };
    RouteTable table;
    ASSERT_TRUE(table.add_get_sync(api::routes::get_context, [&](const GetRequest&) -> RouteResult { return where(); }));
    ASSERT_TRUE(table.add_get_blocking(api::routes::get_todos, [&](const GetRequest&) -> RouteResult { return where(); }));
    pool.emplace(2);
    start(std::move(table));
    cell->publish(nullptr);
    Conversation c(server.port());
    std::vector<nlohmann::json> seen;
    for (const char* path : {"/context", "/todos", "/context", "/todos", "/context"}) {
        ASSERT_TRUE(c.send(get(path))) << path;
        const std::string r = c.reply();
        ASSERT_THAT(r, StartsWith("HTTP/1.1 200 OK\r\n")) << path;
        seen.push_back(nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4)));
    }
    // The requests that need no waiting run on the server thread that read
    // them, the same one each time, also right after work on the pool.
    EXPECT_EQ(seen[0]["thread"], "api-server");
    EXPECT_EQ(seen[2], seen[0]);
    EXPECT_EQ(seen[4], seen[0]);
    // The blocking steps ran on the pool, never on the server thread.
    for (int i : {1, 3}) {
        EXPECT_EQ(seen[i]["thread"], "blocking") << i;
        EXPECT_NE(seen[i]["id"], seen[0]["id"]) << i;
    }
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ServerTest, ARequestWhoseWorkTheClosingPoolRefusesIsAnsweredAndTheServerServesOn) {
    RouteTable table;
    ASSERT_TRUE(table.add_get_blocking(api::routes::get_todos, [](const GetRequest&) -> RouteResult {
        return nlohmann::json{{"todos", nlohmann::json::array()}};
    }));
    pool.emplace(1);
    start(std::move(table));
    cell->publish(nullptr);
    // As at shut-down: the pool closes while clients still call.
    pool->close(std::chrono::milliseconds(0));
    Conversation c(server.port());
    ASSERT_TRUE(c.send(get("/todos")));
    const std::string body = R"({"error":"the daemon is shutting down; the job was not run"})";
    EXPECT_EQ(c.reply(), fmt::format("HTTP/1.1 500\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     body.size(), body));
    // The server's thread is still there to answer.
    ASSERT_TRUE(c.send(get("/health")));
    EXPECT_THAT(c.reply(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// A route whose one blocking step a fresh connection asks for is run on the
// pool and answered from there; what the connection does next is as for any
// other request.
class PoolStepTest : public ServerTest {
protected:
    void SetUp() override {}

    // The step answers with the thread it ran on and, with ?size=N, a
    // string of N bytes; it waits for `release` when a test sets `hold`.
    void start_with_step(std::size_t pool_threads = 2) {
        RouteTable table;
        ASSERT_TRUE(table.add_get_sync(api::routes::get_context, [](const GetRequest&) -> RouteResult {
            return where();
        }));
        ASSERT_TRUE(table.add_get_blocking(api::routes::get_todos, [this](const GetRequest& r) -> RouteResult {
            ++steps;
            if (hold) {
                entered.set_value();
                release.get_future().wait();
            }
            nlohmann::json out = where();
            if (auto it = r.query.find("size"); it != r.query.end()) out["fill"] = std::string(std::stoul(it->second), 'x');
            return out;
        }));
        pool.emplace(pool_threads);
        start(std::move(table));
        cell->publish(nullptr);
    }

    static nlohmann::json where() {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return nlohmann::json{{"thread", name}};
    }
    static std::string thread_of(const std::string& reply) {
        const auto at = reply.find("\r\n\r\n");
        if (at == std::string::npos) return "";
        return nlohmann::json::parse(reply.substr(at + 4)).value("thread", "");
    }
    // The server holds no connection any more (the last one closed by the
    // client is let go once the server has seen it close).
    bool no_connections_left() {
        for (int i = 0; i < 1000 && server.connections() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server.connections() == 0;
    }

    std::atomic<int> steps{0};
    bool hold = false;
    std::promise<void> entered, release;
};

TEST_F(PoolStepTest, AFreshConnectionsStepRunsOnThePoolAndTheConnectionGoesOn) {
    start_with_step();
    // Asked to close: answered from the pool, then closed.
    auto closed = send(get("/todos", "Connection: close\r\n"));
    EXPECT_EQ(closed.status, 200) << closed.raw;
    EXPECT_EQ(nlohmann::json::parse(closed.body)["thread"], "blocking");
    EXPECT_THAT(closed.head, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(closed.closed);
    // Kept: the same connection carries the next requests, on a server
    // thread for the route that does not wait and on the pool for the step.
    {
        Conversation c(server.port());
        ASSERT_TRUE(c.send(get("/todos")));
        const std::string first = c.reply();
        EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_THAT(first, Not(HasSubstr("Connection: close")));
        EXPECT_EQ(thread_of(first), "blocking");
        ASSERT_TRUE(c.send(get("/context")));
        EXPECT_EQ(thread_of(c.reply()), "api-server");
        ASSERT_TRUE(c.send(get("/todos")));
        EXPECT_EQ(thread_of(c.reply()), "blocking");
    }
    // Two requests sent at once: both answered, in order, the second on
    // the connection the first left open.
    {
        Conversation c(server.port());
        ASSERT_TRUE(c.send(get("/todos") + get("/context", "Connection: close\r\n")));
        EXPECT_EQ(thread_of(c.reply()), "blocking");
        const std::string second = c.reply();
        EXPECT_EQ(thread_of(second), "api-server");
        EXPECT_THAT(second, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_TRUE(c.closed_without_more());
    }
    EXPECT_EQ(steps.load(), 4);
    EXPECT_TRUE(no_connections_left());
}

TEST_F(PoolStepTest, TheGatesStandBeforeTheStep) {
    start_with_step();
    const std::string no_secret = "GET /todos HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string wrong_secret = "GET /todos HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\n\r\n";
    const std::string from_a_page = get("/todos", "Origin: http://example.com\r\n");
    const std::string other_host = "GET /todos HTTP/1.1\r\nHost: example.com\r\nAuthorization: Bearer " + kServerToken + "\r\n\r\n";
    for (const auto* request : {&no_secret, &wrong_secret, &from_a_page, &other_host}) {
        const auto r = send(*request);
        EXPECT_GE(r.status, 400) << *request << r.raw;
        EXPECT_LT(r.status, 500) << *request << r.raw;
    }
    EXPECT_EQ(steps.load(), 0);
    // A GET with a body and a HEAD go the ordinary way and are still
    // answered.
    EXPECT_EQ(send(get("/todos", "Content-Length: 2\r\n") + "{}").status, 200);
    EXPECT_EQ(send(fmt::format("HEAD /todos HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                               kServerToken)).status,
              200);
    EXPECT_EQ(steps.load(), 2);
}

// A connection the pool's answer leaves open waits for its next request as
// any kept connection does: bytes that come late, or in pieces, are read;
// a client that stays silent is closed at the read limit, one that closes
// is let go, and at the cap a waiting connection makes room.
TEST_F(PoolStepTest, AConnectionKeptAfterAStepWaitsForItsNextRequest) {
    max_connections = 2;
    start_with_step();
    {
        Conversation c(server.port());
        ASSERT_TRUE(c.send(get("/todos")));
        EXPECT_EQ(thread_of(c.reply()), "blocking");
        // The next request comes once the server waits for it (most likely:
        // the pause only makes that order the usual one), in two pieces.
        const std::string next = get("/todos");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(c.send(next.substr(0, 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(c.send(next.substr(10)));
        EXPECT_EQ(thread_of(c.reply()), "blocking");
        ASSERT_TRUE(c.send(get("/context")));
        EXPECT_EQ(thread_of(c.reply()), "api-server");
    }
    EXPECT_TRUE(no_connections_left());
    {
        // Silent after its reply: closed by the server with nothing sent.
        Conversation c(server.port());
        ASSERT_TRUE(c.send(get("/todos")));
        EXPECT_EQ(thread_of(c.reply()), "blocking");
        EXPECT_TRUE(c.closed_without_more());
    }
    EXPECT_TRUE(no_connections_left());
    {
        // Two kept connections fill the cap; a third client is still
        // answered, and the oldest waiting one is closed.
        Conversation first(server.port()), second(server.port());
        ASSERT_TRUE(first.send(get("/todos")));
        EXPECT_EQ(thread_of(first.reply()), "blocking");
        ASSERT_TRUE(second.send(get("/todos")));
        EXPECT_EQ(thread_of(second.reply()), "blocking");
        const auto third = send(get("/todos", "Connection: close\r\n"));
        EXPECT_EQ(third.status, 200) << third.raw;
        EXPECT_TRUE(first.closed_without_more());
    }
    EXPECT_EQ(steps.load(), 6);
    EXPECT_TRUE(no_connections_left());
}

TEST_F(PoolStepTest, AReplyTheSocketDoesNotTakeAtOnceIsWrittenWhole) {
    start_with_step();
    // A small receive buffer on the client: the pool thread's write stops
    // far short of the reply, and a server thread writes the rest.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    constexpr std::size_t kSize = 8u << 20;
    const std::string request = get(fmt::format("/todos?size={}", kSize), "Connection: close\r\n");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, std::size_t(n));
    ::close(fd);
    const auto at = raw.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << raw.substr(0, 200);
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 OK\r\n"));
    const auto body = nlohmann::json::parse(raw.substr(at + 4));
    EXPECT_EQ(body["fill"].get<std::string>().size(), kSize);
    EXPECT_EQ(body["thread"], "blocking");
    EXPECT_TRUE(no_connections_left());
}

TEST_F(PoolStepTest, AStepInProgressWhenTheServerStopsIsAnsweredAndClosed) {
    hold = true;
    start_with_step();
    Conversation c(server.port());
    ASSERT_TRUE(c.send(get("/todos")));
    entered.get_future().wait();
    EXPECT_EQ(server.connections(), 1u);
    server.stop();
    release.set_value();
    const std::string r = c.reply();
    EXPECT_THAT(r, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(r, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(c.closed_without_more());
    EXPECT_TRUE(no_connections_left());
}

TEST_F(PoolStepTest, AStepThatOutlivesTheServersThreadsStillAnswersAndCloses) {
    hold = true;
    start_with_step();
    Conversation c(server.port());
    ASSERT_TRUE(c.send(get("/todos")));
    entered.get_future().wait();
    // The handle goes: the server's loops end while the step still runs.
    server = ServerHandle();
    release.set_value();
    const std::string r = c.reply();
    EXPECT_THAT(r, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(r, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(c.closed_without_more());
    pool->join();
}

TEST_F(ServerTest, AHandleThatGoesAwayEndsItsThreadsAndDropsItsConnections) {
    start(RouteTable());
    cell->publish(nullptr);
    Conversation kept(server.port());
    ASSERT_TRUE(kept.send(get("/health")));
    EXPECT_THAT(kept.reply(), StartsWith("HTTP/1.1 200 OK\r\n"));
    // Half a head: a request in progress, not a kept connection at rest.
    Conversation half(server.port());
    ASSERT_TRUE(half.send("GET /health HTTP/1.1\r\nHost: 127"));
    const std::uint16_t port = server.port();
    server = ServerHandle();
    // Ended by the time the handle is gone, not at the read time-out: closed,
    // or reset when it was still waiting to be accepted; and nothing listens
    // any more.
    const auto ended = [](int fd) {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    };
    EXPECT_TRUE(ended(kept.fd));
    EXPECT_TRUE(ended(half.fd));
    EXPECT_EQ(testing::exchange(port, get("/health")).raw, "");
}

TEST_F(BootedServerTest, SilentClientIsDroppedAfterReadTimeout) {
    // The fixture's read time-out is short; the server closes without a reply.
    auto partial = send("GET /context HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(partial.raw, "");
    auto body = send(server_post("/rewrite-feedback/record", R"({"text":"x"})").substr(0, 150));
    EXPECT_EQ(body.raw, "");
    // And the server still serves.
    EXPECT_EQ(send(get("/context")).status, 200);
}

TEST_F(BootedServerTest, BatchRunsItemsInOrderThroughGetRoutes) {
    auto sender = [this](std::string_view r, bool c) { return send(r, c); };
    run_cases(*this,
              {
                  {"empty batch", server_post("/batch", "[]"), 200, "[]"},
                  {"success and failure", server_post("/batch", R"([{"path":"/context","params":{"a":"1"}},{"path":"/nope"}])"), 200,
                   R"([{"path":"/context","result":{"path":"/context","query":{"a":"1"}}},{"path":"/nope","result":{"error":"Not found: /nope"}}])"},
                  {"positional item and health", server_post("/batch", R"([["/context",{"b":"2"}],{"path":"/health","x":1}])"), 200,
                   R"([{"path":"/context","result":{"path":"/context","query":{"b":"2"}}},{"path":"/health","result":{"status":"ok"}}])"},
                  {"query in path is part of it", server_post("/batch", R"([{"path":"/search?q=x"}])"), 200,
                   R"([{"path":"/search?q=x","result":{"error":"Not found: /search?q=x"}}])"},
                  {"POST-only and batch items unknown", server_post("/batch", R"([{"path":"/rewrite-feedback/record"},{"path":"/batch"}])"), 200,
                   R"([{"path":"/rewrite-feedback/record","result":{"error":"Not found: /rewrite-feedback/record"}},{"path":"/batch","result":{"error":"Not found: /batch"}}])"},
                  {"item error has only error", server_post("/batch", R"([{"path":"/rules"}])"), 200,
                   R"([{"path":"/rules","result":{"error":"focus moved"}}])"},
                  {"number parameter", server_post("/batch", R"([{"path":"/search","params":{"limit":5}}])"), 400,
                   R"~({"error":"Invalid batch JSON: invalid type: integer `5`, expected a string (line 1, column 38)"})~"},
                  {"GET batch has no body", get("/batch"), 400,
                   R"~({"error":"Invalid batch JSON: unexpected end of the text in a value (line 1, column 0)"})~"},
                  {"not an array", server_post("/batch", R"({"path":"/context"})"), 400,
                   R"~({"error":"Invalid batch JSON: invalid type: object, expected a list (line 1, column 0)"})~"},
                  {"missing path", server_post("/batch", R"([{"params":{}}])"), 400,
                   R"~({"error":"Invalid batch JSON: missing field `path` (line 1, column 14)"})~"},
                  {"path twice", server_post("/batch", R"([{"path":"/a","path":"/b"}])"), 400,
                   R"~({"error":"Invalid batch JSON: duplicate field `path` (line 1, column 20)"})~"},
                  {"trailing characters", server_post("/batch", "[] x"), 400,
                   R"~({"error":"Invalid batch JSON: trailing characters (line 1, column 4)"})~"},
                  {"item not an object", server_post("/batch", R"(["/context"])"), 400,
                   R"~({"error":"Invalid batch JSON: invalid type: string \"/context\", expected record BatchItem (line 1, column 11)"})~"},
              },
              sender);
}

TEST_F(BootedServerTest, McpClientRoutes) {
    auto sender = [this](std::string_view r, bool c) { return send(r, c); };
    run_cases(*this,
              {
                  {"activity before any client", get("/mcp/activity"), 200,
                   R"({"client":null,"kind":null,"last_ms":null})"},
                  {"seen before any hello", get("/mcp/clients/seen"), 200, R"({"clients":[]})"},
                  {"blank name records nothing", server_post("/mcp/client-hello", R"({"name":"   "})"), 200, R"({"new":false,"ok":true})"},
                  {"first greeting", server_post("/mcp/client-hello", R"({"name":" Claude ","version":"1.2"})"), 200, R"({"new":true,"ok":true})"},
                  {"same client other case", server_post("/mcp/client-hello", R"(["claude"])"), 200, R"({"new":false,"ok":true})"},
                  {"heartbeat as a string", server_post("/mcp/client-hello", R"({"name":"x","heartbeat":"yes"})"), 400,
                   R"~({"error":"invalid body: invalid type: string \"yes\", expected a boolean (line 1, column 29)"})~"},
                  {"heartbeat null", server_post("/mcp/client-hello", R"({"name":"x","heartbeat":null})"), 400,
                   R"~({"error":"invalid body: invalid type: null, expected a boolean (line 1, column 28)"})~"},
                  {"name missing", server_post("/mcp/client-hello", "[]"), 400,
                   R"~({"error":"invalid body: invalid length 0, expected record Req with 3 elements (line 1, column 2)"})~"},
              },
              sender);
    auto seen = nlohmann::json::parse(send(get("/mcp/clients/seen")).body);
    ASSERT_EQ(seen["clients"].size(), 1u);
    EXPECT_EQ(seen["clients"][0]["name"], "Claude");
    EXPECT_EQ(seen["clients"][0]["version"], "1.2");
    EXPECT_EQ(seen["clients"][0]["sessions"], 2);
    EXPECT_EQ(seen["clients"][0]["active"], true);

    // The activity record follows the last authenticated request only.
    send(get("/context", "X-Tarnwick-Mcp-Client:  Claude Desktop \r\n"));
    send("GET /context HTTP/1.1\r\nX-Tarnwick-Mcp-Client: intruder\r\n\r\n");
    auto act = nlohmann::json::parse(send(get("/mcp/activity")).body);
    EXPECT_EQ(act["client"], "Claude Desktop");
    EXPECT_EQ(act["kind"], "tool");
    send("GET /health HTTP/1.1\r\nUser-Agent: probe/1\r\n\r\n");
    act = nlohmann::json::parse(send(get("/mcp/activity")).body);
    EXPECT_EQ(act["client"], "probe/1");
    EXPECT_EQ(act["kind"], "probe");
}

TEST_F(BootedServerTest, ConnectionsAreServedConcurrently) {
    // A client that sent half a head must not hold up another one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, "GET /context", 10, MSG_NOSIGNAL);
    EXPECT_EQ(send(get("/context")).status, 200);
    ::close(fd);
}

TEST_F(BootedServerTest, StopClosesTheListenerOfEveryAcceptLoop) {
    // Many requests, and kept connections, on the loops.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
    const std::uint16_t port = server.port();
    // A kept connection waiting for its next request is closed by the stop.
    Conversation kept(port);
    ASSERT_TRUE(kept.send(get("/context")));
    ASSERT_EQ(kept.reply(), ok_reply(R"({"path":"/context","query":{}})", false));
    server.stop();
    EXPECT_TRUE(kept.closed_without_more());
    // The port stops listening once the last loop has let go of it.
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!refused && std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
        ::close(fd);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused);
}

TEST(ServerStart, TokenFailureMeansNoServer) {
    boost::asio::io_context io;
    ServerConfig cfg;
    cfg.port = 0;
    cfg.load_token = [] { return Result<std::string>(fail("api-token exists but is empty")); };
    cfg.state = std::make_shared<AppStateCell>();
    cfg.routes = std::make_shared<RouteTable>();
    auto s = start_server(io, std::move(cfg));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "api-token exists but is empty");
}

TEST(RouteTableTest, OnlyEntriesOfTheirMethodTakeHandlers) {
    RouteTable t;
    auto ok = [](const GetRequest&) -> RouteResult { return nlohmann::json(1); };
    auto ok_post = [](const PostRequest&) -> RouteResult { return nlohmann::json(1); };
    EXPECT_TRUE(t.add_get_sync(api::routes::get_wiki_page, ok));
    EXPECT_FALSE(t.add_get_sync(api::routes::get_wiki_page, ok)) << "second handler for one path";
    EXPECT_FALSE(t.add_get_sync(api::routes::post_todos_add, ok)) << "POST entry as GET";
    EXPECT_FALSE(t.add_post_sync(api::routes::get_todos, ok_post)) << "GET entry as POST";
    EXPECT_FALSE(t.add_get_sync(api::routes::get_health, ok)) << "answered by the server itself";
    EXPECT_FALSE(t.add_post_sync(api::routes::post_batch, ok_post)) << "answered by the server itself";
    // One path may have a handler under each method.
    EXPECT_TRUE(t.add_get_sync(api::routes::get_capture_blacklist, ok));
    EXPECT_TRUE(t.add_post_sync(api::routes::post_capture_blacklist, ok_post));
}

TEST(RouteTableTest, TestOnlyEntriesAreKnownByTheirPath) {
    for (auto [path, test_only] : {std::pair<std::string_view, bool>{"/e2e/flush-sends", true}, {"/e2e/desktop-scene", true},
                                   {"/rewrite-feedback/record", false}, {"/nowhere", false}})
        EXPECT_EQ(is_test_only_route(path), test_only) << path;
}

}  // namespace
}  // namespace tarnwick::server
