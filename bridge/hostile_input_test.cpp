// The bridge against a hostile or broken environment: stray lines and bytes
// on standard input, a program squatting on the daemon's port, a daemon that
// is down while other requests arrive, and a log that MCP clients keep.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/daemon_address.h"
#include "bridge/daemon_client.h"
#include "bridge/methods.h"
#include "bridge/test_util.h"
#include "bridge/transport.h"
#include "bridge/usage.h"
#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::bridge {
namespace {

using nlohmann::json;
using testing::DaemonReply;
using testing::FakeDaemon;
using test::TempDir;
using test::write_file;

constexpr const char* kHostileInputToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Bridge {
    TempDir dir;
    std::filesystem::path token_file = dir.path() / "api-token";
    std::shared_ptr<DaemonClient> client = std::make_shared<DaemonClient>(token_file, std::string(kHostileInputToken));
    UsageReporter usage{client, dir.path() / "session.json", std::nullopt};
    MethodHandler handler;

    explicit Bridge(std::uint16_t port, std::chrono::milliseconds ready_wait = std::chrono::milliseconds(400))
        : handler(client, usage, dir.path() / "bin", ready_wait) {
        write_file(port_file_for(token_file), std::to_string(port));
    }

    // Runs the request loop over `input` to its end; the replies, one per
    // line (every request here is line-framed).
    std::vector<json> run(const std::string& input) {
        write_file(dir.path() / "in", input);
        const int in = ::open((dir.path() / "in").c_str(), O_RDONLY);
        const int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(serve(in, out, handler, usage), 0);
        ::close(in);
        ::close(out);
        std::ifstream f(dir.path() / "out");
        std::vector<json> replies;
        for (std::string line; std::getline(f, line);) replies.push_back(json::parse(line));
        return replies;
    }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";

TEST(HostileInput, StrayLinesAndBytesGetAParseErrorAndTheNextRequestIsAnswered) {
    struct Case {
        const char* what;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a word", "oops"},
        {"a number", "42"},
        {"invalid UTF-8 in a line", "{\"id\":1,\"method\":\"ping\xFF\"}"},
        {"invalid UTF-8 alone", "\xC3\x28"},
    };
    for (const auto& c : cases) {
        const testing::ClosedLoopbackPort closed;
        Bridge b(closed.port());
        const auto replies = b.run(c.line + "\n" + kPing + "\n");
        ASSERT_EQ(replies.size(), 2u) << c.what;
        EXPECT_EQ(replies[0]["error"]["code"], -32700) << c.what;
        EXPECT_TRUE(replies[0]["id"].is_null()) << c.what;
        EXPECT_EQ(replies[1]["id"], 9) << c.what;
        EXPECT_TRUE(replies[1]["result"].is_object()) << c.what;
    }
    // A header block with a line that is not UTF-8: its body is passed over
    // and the message answered as unreadable, in its own framing.
    const testing::ClosedLoopbackPort closed;
    Bridge b(closed.port());
    write_file(b.dir.path() / "in", "Content-Length: 40\r\nX-Bad: \xFF\r\n\r\n" + kPing + kPing + "\n");
    const int in = ::open((b.dir.path() / "in").c_str(), O_RDONLY);
    const int out = ::open((b.dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(serve(in, out, b.handler, b.usage), 0);
    ::close(in);
    ::close(out);
    std::ifstream f(b.dir.path() / "out");
    std::stringstream all;
    all << f.rdbuf();
    const std::string text = all.str();
    ASSERT_EQ(text.rfind("Content-Length: ", 0), 0u) << text;
    const auto body_at = text.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << text;
    const std::size_t length = std::stoul(text.substr(16, body_at - 16));
    const json first = json::parse(text.substr(body_at + 4, length));
    EXPECT_EQ(first["error"]["code"], -32700);
    const json second = json::parse(text.substr(body_at + 4 + length));
    EXPECT_EQ(second["id"], 9);
}

// A daemon whose search answers only once the bridge has written the
// answer to the ping (id 9) that follows the call, or after half a minute:
// replies come in the order the test expects only when the bridge answers
// the ping while the call waits, however the threads are scheduled.
struct HeldSearch {
    FakeDaemon daemon{kHostileInputToken};
    explicit HeldSearch(const std::filesystem::path& out) {
        daemon.on("/search", [out](const testing::DaemonRequest&) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                std::ifstream f(out);
                std::stringstream all;
                all << f.rdbuf();
                if (all.str().find("\"id\":9") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return DaemonReply{500, R"({"error":"held"})"};
        });
    }
};

TEST(HostileInput, PingIsAnsweredWhileAToolCallWaitsForTheDaemon) {
    Bridge b(0);
    HeldSearch held(b.dir.path() / "out");
    write_file(port_file_for(b.token_file), std::to_string(held.daemon.port()));
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"x"}}})";
    const auto replies = b.run(call + "\n" + kPing + "\n");
    ASSERT_EQ(replies.size(), 2u);
    // The ping does not wait behind the call.
    EXPECT_EQ(replies[0]["id"], 9);
    EXPECT_EQ(replies[1]["id"], 1);
    EXPECT_TRUE(replies[1].contains("error"));
    EXPECT_EQ(held.daemon.requests_to("/search").size(), 1u);
}

// A header announcing a body far over the bound, on an input that stays
// open: the refusal comes at once and the next request is answered while
// the sender is still connected.
TEST(HostileInput, AnAbsurdLengthIsRefusedAtOnceAndTheNextRequestAnswered) {
    const testing::ClosedLoopbackPort closed;
    Bridge b(closed.port());
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::thread server([&] {
        serve(in[0], out[1], b.handler, b.usage);
        ::close(out[1]);
    });
    const std::string input = "Content-Length: 999999999\r\n\r\n" + kPing + "\n";
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find("\"id\":9") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    server.join();
    ::close(in[0]);
    ::close(out[0]);
    ASSERT_NE(got.find("\"id\":9"), std::string::npos) << "no answer while the input was open: " << got;
    ASSERT_EQ(got.rfind("Content-Length: ", 0), 0u) << got;
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << got;
    const std::size_t length = std::stoul(got.substr(16, body_at - 16));
    const json refusal = json::parse(got.substr(body_at + 4, length));
    EXPECT_EQ(refusal["error"]["code"], kInvalidRequest);
    EXPECT_TRUE(refusal["id"].is_null());
    const json pong = json::parse(got.substr(body_at + 4 + length));
    EXPECT_EQ(pong["id"], 9);
    EXPECT_TRUE(pong["result"].is_object());
}

// JSON-RPC batches: one array of replies in the batch's order, an error for
// each element that is no request, one error for an empty batch and no
// reply to a batch of notifications.
TEST(HostileInput, BatchesAreAnsweredAsJsonRpcSays) {
    const testing::ClosedLoopbackPort closed;
    Bridge b(closed.port());
    const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string ping2 = R"({"jsonrpc":"2.0","id":"two","method":"ping"})";
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    const auto replies = b.run("[" + ping1 + "," + note + ",42," + ping2 + "]\n" + "[]\n" + "[" + note + "]\n" + kPing + "\n");
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_TRUE(replies[0].is_array()) << replies[0].dump();
    ASSERT_EQ(replies[0].size(), 3u) << replies[0].dump();
    EXPECT_EQ(replies[0][0]["id"], 1);
    EXPECT_TRUE(replies[0][0]["result"].is_object());
    EXPECT_TRUE(replies[0][1]["id"].is_null());
    EXPECT_EQ(replies[0][1]["error"]["code"], kInvalidRequest);
    EXPECT_EQ(replies[0][2]["id"], "two");
    EXPECT_TRUE(replies[1].is_object());
    EXPECT_EQ(replies[1]["error"]["code"], kInvalidRequest);
    EXPECT_TRUE(replies[1]["id"].is_null());
    EXPECT_EQ(replies[2]["id"], 9);

    // A batch holding a tool call runs beside the reading of further
    // requests and still comes back whole. (Replies to separate messages
    // come in no promised order: the daemon holds the call until the ping
    // is answered, so that the order seen is the one that proves it.)
    Bridge c(0);
    HeldSearch held(c.dir.path() / "out");
    write_file(port_file_for(c.token_file), std::to_string(held.daemon.port()));
    const std::string call =
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"x"}}})";
    const auto more = c.run("[" + call + "," + ping1 + "]\n" + kPing + "\n");
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0]["id"], 9);
    ASSERT_TRUE(more[1].is_array()) << more[1].dump();
    ASSERT_EQ(more[1].size(), 2u);
    EXPECT_EQ(more[1][0]["id"], 5);
    EXPECT_TRUE(more[1][0].contains("error"));
    EXPECT_EQ(more[1][1]["id"], 1);
}

TEST(HostileInput, TheLogNamesToolsAndSizesNeverTheUsersWords) {
    FakeDaemon daemon(kHostileInputToken);
    daemon.on("/search", DaemonReply{500, R"({"error":"no results for private words here"})"});
    Bridge b(daemon.port());
    test::LogCapture log;
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory",)"
        R"("arguments":{"query":"private words here"}}})";
    const auto replies = b.run(call + "\n" + "{\"id\":2,\"method\":\"ping\",\"oops\":private words}\n");
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(daemon.requests_to("/search").size(), 1u);
    EXPECT_NE(daemon.requests_to("/search")[0].target.find("private+words+here"), std::string::npos);
    EXPECT_TRUE(log.contains("tool call: search_memory (arguments: "));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("private"), std::string::npos) << line;
        EXPECT_EQ(line.find("words"), std::string::npos) << line;
    }
}

TEST(HostileInput, ASquatterOnTheDaemonPortGetsNoTokenQueryOrClientName) {
    FakeDaemon squatter;
    squatter.prove_listener(false);  // answers /health exactly as the daemon does
    Bridge b(squatter.port());
    test::LogCapture log;
    const auto replies = b.run(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"SecretClientName","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"secret words"}}})"
        "\n");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].contains("result"));
    EXPECT_TRUE(replies[1].contains("error"));
    EXPECT_TRUE(log.contains("is not the Tarnwick daemon"));
    ASSERT_FALSE(squatter.requests().empty());
    for (const auto& r : squatter.requests()) {
        EXPECT_EQ(r.target, "/health");
        EXPECT_FALSE(r.header("authorization").has_value());
        EXPECT_FALSE(r.header("x-tarnwick-mcp-client").has_value());
        std::string all = r.target + r.body;
        for (const auto& [k, v] : r.headers) all += k + ":" + v;
        EXPECT_EQ(all.find(kHostileInputToken), std::string::npos);
        EXPECT_EQ(all.find("SecretClientName"), std::string::npos);
        EXPECT_EQ(all.find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick::bridge
