#include "gui/aquarium/scores.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace tarnwick::gui::aquarium {
namespace {

using nlohmann::json;

// A gateway on a loopback port: answers each request with the next scripted
// reply and keeps what it was sent.
class Gateway {
public:
    struct Seen {
        std::string head;  // request line and headers
        std::string body;
    };
    explicit Gateway(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {
        fd_ = testing::listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Gateway() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Seen> seen() const {
        std::lock_guard l(lock_);
        return seen_;
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            std::size_t end = std::string::npos;
            std::size_t length = 0;
            for (;;) {
                if (end != std::string::npos && in.size() >= end + 4 + length) break;
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                    std::string lower = in.substr(0, end);
                    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    if (auto at = lower.find("content-length:"); at != std::string::npos)
                        length = std::stoul(lower.substr(at + 15));
                }
            }
            std::string reply;
            {
                std::lock_guard l(lock_);
                if (end != std::string::npos) seen_.push_back({in.substr(0, end), in.substr(end + 4)});
                reply = replies_.empty() ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
                                         : replies_.front();
                if (!replies_.empty()) replies_.pop_front();
            }
            testing::send_all_bytes(c, reply);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;
    std::deque<std::string> replies_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

std::string http(int status, const std::string& words, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + words + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Result<json> run(CommandTable& t, const std::string& name, const json& args) {
    CommandContext ctx{name, "companion-chat", nullptr};
    return (*t.find(name))(args, ctx);
}

TEST(FlappyScores, TheBoardAndAScoreGoToTheGatewayAndItsAnswersComeBack) {
    const json board = {{"entries", {{{"name", "AB"}, {"score", 12}}, {{"name", "CD"}, {"score", 3}}}}};
    const json ranked = {{"entries", {{{"name", "AB"}, {"score", 12}}, {{"name", "TW"}, {"score", 7}}}}, {"rank", 2}};
    Gateway g({http(200, "OK", board.dump()), http(200, "OK", ranked.dump()), http(200, "OK", ranked.dump())});
    CommandTable t;
    register_score_commands(t, {[&] { return g.base() + "/"; }});

    auto loaded = run(t, "flappy_leaderboard", json::object());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, board);
    auto sent = run(t, "flappy_score", {{"name", "TW"}, {"score", 7}, {"client_id", "3f1c0c6e-1b7e-4f55-9d1e-2f2a5d0e9b11"}});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, ranked);
    // Without a client id none is sent.
    ASSERT_TRUE(run(t, "flappy_score", {{"name", "TW"}, {"score", 1}}));

    const auto seen = g.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].head.starts_with("GET /v1/flappy/leaderboard?limit=50 HTTP/1.1\r\n")) << seen[0].head;
    EXPECT_TRUE(seen[1].head.starts_with("POST /v1/flappy/score HTTP/1.1\r\n")) << seen[1].head;
    EXPECT_NE(seen[1].head.find("\r\ncontent-type: application/json"), std::string::npos) << seen[1].head;
    EXPECT_EQ(json::parse(seen[1].body),
              (json{{"name", "TW"}, {"score", 7}, {"client_id", "3f1c0c6e-1b7e-4f55-9d1e-2f2a5d0e9b11"}}));
    EXPECT_EQ(json::parse(seen[2].body), (json{{"name", "TW"}, {"score", 1}}));
}

TEST(FlappyScores, AFailureIsDescribedByItsStatusAndTheStartOfTheAnswer) {
    const std::string long_answer(200, 'x');
    struct Case {
        std::string reply;
        std::string message;
    } cases[] = {
        {http(500, "Internal Server Error", long_answer), "500 " + long_answer.substr(0, 140)},
        {http(503, "Busy", ""), "503 Service Unavailable"},
        {http(599, "Odd", ""), "599 no body"},
        {http(200, "OK", "<html>"), "200 <html> (not JSON)"},
    };
    for (const auto& c : cases) {
        Gateway g({c.reply});
        CommandTable t;
        register_score_commands(t, {[&] { return g.base(); }});
        auto r = run(t, "flappy_score", {{"name", "TW"}, {"score", 4}});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(score_failure(404, ""), "404 Not Found");
}

TEST(FlappyScores, WithoutAGatewayOrWithBadArgumentsNothingIsSent) {
    Gateway g({});
    CommandTable none;
    register_score_commands(none, {[] { return std::string(); }});
    EXPECT_EQ(run(none, "flappy_leaderboard", json::object()).error().message(),
              "no score service is configured (gateway_base_url in config.toml)");
    CommandTable other;
    register_score_commands(other, {[] { return std::string("file:///etc"); }});
    EXPECT_EQ(run(other, "flappy_leaderboard", json::object()).error().message(),
              "the gateway address is not an http(s) address");

    CommandTable t;
    register_score_commands(t, {[&] { return g.base(); }});
    const json refused[] = {
        {{"name", ""}, {"score", 3}},
        {{"name", "ABCDEFGHI"}, {"score", 3}},
        {{"name", "TW"}, {"score", 0}},
        {{"name", "TW"}, {"score", 2.5}},
        {{"name", "TW"}, {"score", 3}, {"client_id", std::string(65, 'a')}},
    };
    for (const auto& a : refused) EXPECT_FALSE(run(t, "flappy_score", a)) << a.dump();
    EXPECT_TRUE(g.seen().empty());
}

}  // namespace
}  // namespace tarnwick::gui::aquarium
