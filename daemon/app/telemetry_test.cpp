#include "daemon/app/telemetry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::telemetry {
namespace {

TEST(Telemetry, ScrubKeepsOnlyTheFixedTextBeforeTheFirstValue) {
    struct Case {
        std::string_view message;
        std::string_view sent;
    };
    const Case cases[] = {
        {"HNSW index save failed: disk full at /home/ann/x", "HNSW index save failed"},
        {"instance lock unavailable (permission denied); continuing", "instance lock unavailable"},
        {"Opening database db=/home/ann/.local/share/tarnwick/tarnwick.db", "Opening database db"},
        {"window \"Bank - password reset\" skipped", "window"},
        {"previous daemon recorded a runtime stall silent_s=304", "previous daemon recorded a runtime stall silent_s"},
        {"token sk-abcdef leaked?\nsecond line", "token sk-abcdef leaked?"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_message(c.message), c.sent);
    EXPECT_LE(scrub_message(std::string(500, 'a')).size(), 200u);
    // A cut inside a multi-byte character drops the whole character.
    std::string accents(199, 'a');
    accents += "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(scrub_message(accents), std::string(199, 'a'));
}

TEST(Telemetry, DistinctIdIsMadeOnceAndReused) {
    testing::TempDir tmp;
    auto file = tmp.path() / "data" / "telemetry-id.txt";
    auto id = distinct_id(file);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(read_file(file).value(), id);
    EXPECT_EQ(distinct_id(file), id);

    ASSERT_TRUE(write_file_atomic(file, "  fixed-id\n"));
    EXPECT_EQ(distinct_id(file), "fixed-id");
    ASSERT_TRUE(write_file_atomic(file, " \n"));
    EXPECT_NE(distinct_id(file), "");
}

TEST(Telemetry, AnalyticsKeysComeFromTheSettingsFile) {
    testing::TempDir tmp;
    auto file = tmp.path() / "config.toml";
    ASSERT_TRUE(write_file_atomic(file, "mcp_port = 3333\nanalytics_host = \"https://a.example\"\n"));
    EXPECT_EQ(read_analytics_keys(file), std::make_pair(std::string("https://a.example"), std::string()));
    EXPECT_EQ(read_analytics_keys(tmp.path() / "missing.toml"), std::make_pair(std::string(), std::string()));
}

// One-shot HTTP peer on a loopback port: records the first request.
struct FakeAnalytics {
    int fd = -1;
    std::uint16_t port = 0;
    std::string request;
    std::thread thread;

    FakeAnalytics() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, size_t(n));
                auto end = request.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = request.find("Content-Length: ");
                size_t body = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
                if (request.size() >= end + 4 + body) break;
            }
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)::write(c, reply, sizeof reply - 1);
            ::close(c);
        });
    }
    ~FakeAnalytics() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        if (thread.joinable()) thread.join();
    }
};

TEST(Telemetry, EventReachesTheCaptureEndpointOnlyWhenConfigured) {
    testing::TempDir tmp;
    Client client;
    // Without an address nothing is on and nothing is sent.
    EXPECT_FALSE(client.configure({"", "key", tmp.path() / "id", "linux", std::chrono::seconds(5)}));
    client.capture("daemon_boot", {{"total_ms", "12"}});
    EXPECT_TRUE(client.drain(std::chrono::milliseconds(0)));

    FakeAnalytics peer;
    ASSERT_TRUE(client.configure({"http://127.0.0.1:" + std::to_string(peer.port) + "/", "phc_project",
                           tmp.path() / "id", "linux", std::chrono::seconds(5)}));
    client.capture("daemon_runtime_stall", {{"silent_s", "304"}});
    EXPECT_TRUE(client.drain(std::chrono::seconds(10)));
    peer.thread.join();

    EXPECT_TRUE(peer.request.starts_with("POST /i/v0/e/ HTTP/1.1\r\n")) << peer.request;
    auto body = nlohmann::json::parse(peer.request.substr(peer.request.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["api_key"], "phc_project");
    EXPECT_EQ(body["event"], "daemon_runtime_stall");
    EXPECT_EQ(body["distinct_id"], read_file(tmp.path() / "id").value());
    EXPECT_EQ(body["properties"]["silent_s"], "304");

    client.configure({});
    EXPECT_FALSE(client.enabled());
}

}  // namespace
}  // namespace tarnwick::telemetry
