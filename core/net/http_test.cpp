#include "core/net/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_account_service.h"
#include "testing/fake_model_server.h"

namespace tarnwick::net {
namespace {

using testing::FakeModelServer;
using testing::FakeReply;

FakeReply reply(int status, std::vector<std::string> pieces, std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeReply r;
    r.status = status;
    r.pieces = std::move(pieces);
    r.headers = std::move(headers);
    return r;
}

TEST(NetPerform, SendsMethodHeadersAndBodyAndReadsTheWholeReply) {
    FakeModelServer server;
    struct Case {
        const char* name;
        std::string method;
        std::optional<std::string> body;
        std::string sent_method;
    };
    for (const auto& c : {Case{"get", "GET", std::nullopt, "GET"}, Case{"post", "POST", std::string("{\"a\":1}"), "POST"},
                          Case{"post without body", "POST", std::nullopt, "POST"},
                          Case{"delete", "DELETE", std::nullopt, "DELETE"},
                          Case{"put with body", "PUT", std::string("x"), "PUT"}}) {
        server.push(reply(201, {"he", "llo"}, {{"X-Thing", "  v1 "}, {"Server", "fake"}}));
        Request r;
        r.method = c.method;
        r.url = server.base_url() + "/p?q=1";
        r.headers = {{"Authorization", "Bearer t"}};
        r.body = c.body;
        r.timeout = std::chrono::seconds(10);
        Reply got = perform(r);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error;
        EXPECT_EQ(got.status, 201) << c.name;
        EXPECT_EQ(got.body, "hello") << c.name;
        EXPECT_EQ(got.header("x-thing"), "v1") << c.name;
        EXPECT_EQ(got.header("SERVER"), "fake") << c.name;
        EXPECT_EQ(got.header("missing"), std::nullopt) << c.name;
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.sent_method) << c.name;
        EXPECT_EQ(seen.target, "/p?q=1") << c.name;
        EXPECT_EQ(seen.header("authorization"), "Bearer t") << c.name;
        EXPECT_EQ(seen.header("expect"), std::nullopt) << c.name;
        EXPECT_EQ(seen.body, c.body.value_or("")) << c.name;
    }
}

TEST(NetPerform, StreamsTheBodyIntoTheCallbackAndStopsWhenAsked) {
    FakeModelServer server;
    server.push(reply(200, {"one", "two", "three"}, {{"ETag", "\"abc\""}}));
    Request r;
    r.url = server.base_url() + "/file";
    std::string seen;
    int seen_status = 0;
    std::optional<std::string> etag;
    r.on_body = [&](int status, const Headers& headers, std::string_view piece) {
        seen_status = status;
        for (const auto& [k, v] : headers)
            if (k == "etag") etag = v;
        seen += piece;
        return true;
    };
    Reply got = perform(r);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(seen, "onetwothree");
    EXPECT_EQ(got.body, "");  // the callback took it
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(etag, "\"abc\"");

    server.push(reply(200, {"one", "two"}));
    r.on_body = [&](int, const Headers&, std::string_view) { return false; };
    got = perform(r);
    EXPECT_EQ(got.failure, Failure::Aborted);
    EXPECT_EQ(got.status, 200);
}

// A peer that takes each request and never answers it: it reports the
// request's head, then waits until the client closes the connection.
struct SilentPeer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> heads;  // one per request taken
    int closed = 0;                  // connections the client ended
    std::jthread thread;

    SilentPeer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::jthread([this] {
            for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
                std::string head;
                char buf[4096];
                ssize_t n = 0;
                while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
                    head.append(buf, std::size_t(n));
                {
                    std::lock_guard l(m);
                    heads.push_back(head.substr(0, head.find("\r\n")));
                }
                cv.notify_all();
                while (n > 0) n = ::recv(c, buf, sizeof buf, 0);  // until the client's end
                ::close(c);
                {
                    std::lock_guard l(m);
                    ++closed;
                }
                cv.notify_all();
            }
        });
    }
    ~SilentPeer() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    template <class P>
    bool wait(P p) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(60), p);
    }
};

// A stop ends a request that waits for its answer, and its connection with
// it; a stop asked for before the request sends nothing. The request's own
// time-out is far away, so only the stop can end it.
TEST(NetPerform, AStopEndsTheRequestAndItsConnectionAtOnce) {
    SilentPeer peer;
    ASSERT_NE(peer.port, 0);
    auto client = Client::create();
    ASSERT_TRUE(client);
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "through a client's connection cache" : "on a connection of its own");
        std::stop_source stop;
        Request r;
        r.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/slow";
        r.timeout = std::chrono::minutes(10);
        r.stop = stop.get_token();
        const std::size_t before = [&] {
            std::lock_guard l(peer.m);
            return peer.heads.size();
        }();
        Reply got;
        std::jthread call([&] { got = shared ? (*client)->perform(r) : perform(r); });
        ASSERT_TRUE(peer.wait([&] { return peer.heads.size() == before + 1; }));
        stop.request_stop();
        call.join();
        EXPECT_EQ(got.failure, Failure::Aborted);
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(peer.wait([&] { return peer.closed == int(before) + 1; })) << "the connection was left open";
    }
    std::stop_source early;
    early.request_stop();
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/never";
    r.stop = early.get_token();
    EXPECT_EQ(perform(r).failure, Failure::Aborted);
    // A request after it shows the peer has taken nothing in between.
    std::stop_source last;
    r.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/after";
    r.stop = last.get_token();
    Reply after;
    std::jthread call([&] { after = perform(r); });
    ASSERT_TRUE(peer.wait([&] { return peer.heads.size() == 3; }));
    last.request_stop();
    call.join();
    std::lock_guard l(peer.m);
    EXPECT_EQ(peer.heads, (std::vector<std::string>{"GET /slow HTTP/1.1", "GET /slow HTTP/1.1", "GET /after HTTP/1.1"}));
}

TEST(NetPerform, RedirectsOnlyWhenAskedAndEveryReplysHeadersAreSeen) {
    FakeModelServer server;
    for (int follow : {0, 3}) {
        server.push(reply(302, {}, {{"Location", server.base_url() + "/there"}, {"X-Linked", "first"}}));
        server.push(reply(200, {"arrived"}));
        Request r;
        r.url = server.base_url() + "/here";
        r.max_redirects = follow;
        std::vector<std::string> linked;
        r.on_header = [&](std::string_view name, std::string_view value) {
            if (name == "x-linked") linked.emplace_back(value);
        };
        Reply got = perform(r);
        ASSERT_TRUE(got.ok()) << got.error;
        EXPECT_EQ(linked, std::vector<std::string>{"first"});
        if (follow) {
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, "arrived");
            EXPECT_EQ(got.final_url, server.base_url() + "/there");
            EXPECT_EQ(got.header("x-linked"), std::nullopt);  // headers are the last reply's
        } else {
            EXPECT_EQ(got.status, 302);
            EXPECT_EQ(got.final_url, server.base_url() + "/here");
            // The unfollowed 200 stays queued: use it up.
            (void)perform(Request{.url = server.base_url() + "/drain"});
        }
    }
}

TEST(NetPerform, FailuresSayWhatBroke) {
    FakeModelServer server;
    FakeReply hang;
    hang.hang_before_reply = true;
    server.push(hang);
    Request slow;
    slow.url = server.base_url() + "/slow";
    slow.timeout = std::chrono::milliseconds(300);
    Reply t = perform(slow);
    EXPECT_EQ(t.failure, Failure::Timeout);
    EXPECT_FALSE(t.error.empty());
    EXPECT_EQ(t.to_error().code(), "timeout");

    Reply c = perform(Request{.url = testing::unreachable_base_url() + "/x", .timeout = std::chrono::seconds(5)});
    EXPECT_EQ(c.failure, Failure::Connect);
    EXPECT_NE(c.error_kind, "");
    EXPECT_EQ(c.to_error().code(), "transport");

    Request bad;
    bad.url = server.base_url();
    bad.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    Reply b = perform(bad);
    EXPECT_EQ(b.failure, Failure::Refused);
    EXPECT_EQ(b.error, "invalid value for header X-Bad");
    bad.headers = {{"Bad Name", "v"}};
    EXPECT_EQ(perform(bad).error, "invalid header name");

    EXPECT_EQ(perform(Request{.url = "ftp://127.0.0.1/x"}).failure, Failure::Refused);
}

TEST(NetPerform, LoopbackOnlyRefusesOtherHostsBeforeConnecting) {
    FakeModelServer server;
    struct Case {
        std::string url;
        bool allowed;
    };
    for (const auto& c : {Case{server.base_url() + "/ok", true},
                          Case{"http://localhost:" + std::to_string(server.port()) + "/ok", true},
                          Case{"http://192.0.2.1/x", false}, Case{"http://127.0.0.1.example.com/x", false},
                          Case{"http://example.com/x", false}, Case{"not a url", false}}) {
        Request r;
        r.url = c.url;
        r.loopback_only = true;
        r.timeout = std::chrono::seconds(5);
        Reply got = perform(r);
        if (c.allowed) {
            EXPECT_TRUE(got.ok()) << c.url << ": " << got.error;
        } else {
            EXPECT_EQ(got.failure, Failure::Refused) << c.url;
        }
    }
}

TEST(NetClient, StreamHandsOverStatusHeadersThenTheBodyAndReusesTheConnection) {
    FakeModelServer server;
    auto client = Client::create();
    ASSERT_TRUE(client) << client.error().to_string();
    for (int i = 0; i < 2; ++i) {
        FakeReply r = reply(200, {"abc", "def"}, {{"Content-Type", "text/event-stream"}});
        r.keep_alive = true;
        server.push(r);
    }
    for (int i = 0; i < 2; ++i) {
        Request req;
        req.method = "POST";
        req.url = server.base_url() + "/v1/chat";
        req.body = "{}";
        auto s = (*client)->open(req);
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(s->status(), 200);
        EXPECT_EQ(s->header("content-type"), "text/event-stream");
        auto body = s->read_all(1 << 20);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, "abcdef");
    }
    EXPECT_EQ(server.connection_count(), 1u);

    server.push(reply(200, {"0123456789"}));
    auto s = (*client)->open(Request{.method = "POST", .url = server.base_url() + "/big"});
    ASSERT_TRUE(s);
    auto capped = s->read_all(4);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().code(), "too_large");

    Request bad;
    bad.url = server.base_url();
    bad.headers = {{"X", "\x01"}};
    auto refused = (*client)->open(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "builder");
}

TEST(NetText, StatusTextsAndEscaping) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(529), "529 <unknown status code>");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(99), "<unknown status code>");
    EXPECT_EQ(url_escape("a b/é?~._-"), "a%20b%2F%C3%A9%3F~._-");
}

TEST(NetText, LinksResolveAgainstTheirPageAsInABrowser) {
    const std::string page = "https://news.example.org/a/b/page.html?x=1";
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"icon.png", "https://news.example.org/a/b/icon.png"},
        {"../Icon.PNG", "https://news.example.org/a/Icon.PNG"},
        {"/favicon.ico", "https://news.example.org/favicon.ico"},
        {"//cdn.example.net/i.svg", "https://cdn.example.net/i.svg"},
        {"http://other.example/x.ico", "http://other.example/x.ico"},
        {"?v=2", "https://news.example.org/a/b/page.html?v=2"},
    };
    for (const auto& [ref, want] : rows) EXPECT_EQ(resolve_url(page, ref), want) << ref;
    EXPECT_EQ(resolve_url("not a url", "icon.png"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::net
