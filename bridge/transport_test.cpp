#include "bridge/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "bridge/test_util.h"
#include "testing/eventually.h"

namespace tarnwick::bridge {
namespace {

using test::LogCapture;
using test::TempDir;

// Everything a reader yields for the given input, in order, as short texts.
std::vector<std::string> read_all(const std::string& input, std::size_t max = kMaxMessageBytes) {
    TempDir dir;
    const auto p = dir.path() / "stdin";
    test::write_file(p, input);
    const int fd = ::open(p.c_str(), O_RDONLY);
    MessageReader reader(fd, max);
    std::vector<std::string> out;
    for (;;) {
        ReadResult r = reader.next();
        if (auto* m = std::get_if<read_result::Message>(&r)) {
            out.push_back((m->framing == Framing::lines ? "L:" : "C:") + m->text);
        } else if (std::holds_alternative<read_result::Skip>(r)) {
            out.push_back("skip");
        } else if (auto* big = std::get_if<read_result::TooLarge>(&r)) {
            out.push_back(big->framing == Framing::lines ? "too-large:L" : "too-large:C");
        } else if (std::holds_alternative<read_result::End>(r)) {
            out.push_back("end");
            break;
        } else {
            out.push_back("failure");
            break;
        }
    }
    ::close(fd);
    return out;
}

using V = std::vector<std::string>;

TEST(MessageReader, FramesLinesAndContentLengthBlocks) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        const char* what;
        std::string input;
        V expected;
    };
    const std::vector<Case> cases = {
        {"line with CR LF", ping + "\r\n", V{"L:" + ping, "end"}},
        {"line without end", ping, V{"L:" + ping, "end"}},
        {"content-length", "Content-Length: 40\r\n\r\n" + ping, V{"C:" + ping, "end"}},
        {"mixed framings", ping + "\n" + "Content-Length: 40\r\n\r\n" + ping + ping + "\n",
         V{"L:" + ping, "C:" + ping, "L:" + ping, "end"}},
        {"blank lines skipped", "\n\r\n   \n" + ping + "\n\n", V{"L:" + ping, "end"}},
        {"header case, spaces, plus", "CONTENT-LENGTH : + 40 \r\n\r\n" + ping, V{"skip", "L:" + ping, "end"}},
        {"header case and spaces", "CONTENT-LENGTH :  40 \r\n\r\n" + ping, V{"C:" + ping, "end"}},
        {"leading plus", "Content-Length: +40\r\n\r\n" + ping, V{"C:" + ping, "end"}},
        {"trailing letter", "Content-Length: 40x\r\n\r\n", V{"skip", "end"}},
        {"negative", "Content-Length: -40\r\n\r\n", V{"skip", "end"}},
        {"last length wins", "Content-Length: 3\r\nContent-Length: 40\r\n\r\n" + ping, V{"C:" + ping, "end"}},
        {"last length unreadable", "Content-Length: 40\r\nContent-Length: x\r\n\r\n", V{"skip", "end"}},
        {"extra headers ignored", "Content-Type: application/json\r\nContent-Length: 40\r\n\r\n" + ping,
         V{"C:" + ping, "end"}},
        {"zero length", "Content-Length: 0\r\n\r\n", V{"C:", "end"}},
        {"LF-only header block", "Content-Length: 40\n\n" + ping, V{"C:" + ping, "end"}},
        // A byte-order mark or leading white space does not hide a JSON line.
        {"BOM before JSON", "\xEF\xBB\xBF" + ping + "\n", V{"L:" + ping, "end"}},
        {"spaces before JSON", "   \t" + ping + "\n", V{"L:" + ping, "end"}},
        {"BOM before headers", "\xEF\xBB\xBF" "Content-Length: 40\r\n\r\n" + ping, V{"C:" + ping, "end"}},
        {"batch line", "[1,2]\n", V{"L:[1,2]", "end"}},
        {"body cut short", "Content-Length: 100\r\n\r\n" + ping, V{"failure"}},
        {"headers cut short", "Content-Length: 40\r\n", V{"end"}},
        {"invalid UTF-8 in a line", "{\"a\":\"\xFF\"}\n", V{"failure"}},
        {"invalid UTF-8 in a body", "Content-Length: 9\r\n\r\n{\"a\":\"\xFF\"}",
         V{"C:{\"a\":\"\xEF\xBF\xBD\"}", "end"}},
        {"empty input", "", V{"end"}},
    };
    LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(read_all(c.input), c.expected) << c.what;
    EXPECT_TRUE(log.contains("missing Content-Length header, skipping message"));
}

TEST(MessageReader, OversizedMessagesAreSkippedWithoutLosingTheNextOne) {
    const std::string next = R"({"id":2,"method":"ping"})";
    const std::string framed_next = "Content-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next;
    // A length over the bound is refused before its body is read: the
    // messages after the header are read as they come.
    EXPECT_EQ(read_all("Content-Length: 999999999\r\n\r\n" + next + "\n"), (V{"too-large:C", "L:" + next, "end"}));
    EXPECT_EQ(read_all("Content-Length: 64\r\n\r\n" + framed_next, 32), (V{"too-large:C", "C:" + next, "end"}));
    // A body that does come is one more message over the bound.
    EXPECT_EQ(read_all("Content-Length: 64\r\n\r\n{" + std::string(63, 'x') + "\n" + next + "\n", 32),
              (V{"too-large:C", "too-large:L", "L:" + next, "end"}));
    EXPECT_EQ(read_all(std::string(100, '{') + "\n" + next + "\n", 32), (V{"too-large:L", "L:" + next, "end"}));
    EXPECT_EQ(read_all("Content-Length: 18446744073709551615\r\n\r\n{}", 64), (V{"too-large:C", "L:{}", "end"}));
    EXPECT_EQ(read_all("Content-Length: 18446744073709551616\r\n\r\n"), (V{"skip", "end"}));
}

TEST(WriteReply, UsesTheRequestsFraming) {
    TempDir dir;
    const auto p = dir.path() / "stdout";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string reply = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    ASSERT_EQ(reply.size(), 36u);
    ASSERT_TRUE(write_reply(fd, reply, Framing::lines));
    ASSERT_TRUE(write_reply(fd, reply, Framing::content_length));
    ::close(fd);
    std::ifstream in(p, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, reply + "\nContent-Length: 36\r\n\r\n" + reply);
}

TEST(WriteReply, ReportsAClosedOutput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(write_reply(fds[1], "{}", Framing::lines));
    ::close(fds[1]);
}

TEST(CallWorkers, OneThreadAnswersCallsThatComeOneAfterAnother) {
    CallWorkers workers(kMaxConcurrentToolCalls);
    std::vector<std::thread::id> ran_on;
    std::mutex mu;
    std::condition_variable cv;
    for (int i = 0; i < 5; ++i) {
        bool done = false;
        workers.run([&] {
            std::lock_guard lock(mu);
            ran_on.push_back(std::this_thread::get_id());
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, ::tarnwick::testing::kDaemonPatience, [&] { return done; }));
        lock.unlock();
        // As a client does, the next call comes once the reply is out and
        // the thread is back waiting.
        ASSERT_TRUE(::tarnwick::testing::eventually([&] { return workers.waiting() != 0; }));
    }
    workers.finish();
    ASSERT_EQ(ran_on.size(), 5u);
    for (const auto& id : ran_on) EXPECT_EQ(id, ran_on[0]);
    EXPECT_NE(ran_on[0], std::this_thread::get_id());
    EXPECT_EQ(workers.threads_started(), 1u);
}

TEST(CallWorkers, AtMostTheLimitRunAtOnceAndFinishWaitsForAll) {
    constexpr std::size_t kMost = 3;
    CallWorkers workers(kMost);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0, most_seen = 0, done = 0;
    bool release = false;
    std::thread feeder([&] {
        for (int i = 0; i < 10; ++i)
            workers.run([&] {
                std::unique_lock lock(mu);
                most_seen = std::max(most_seen, ++running);
                cv.notify_all();
                (void)cv.wait_for(lock, ::tarnwick::testing::kDaemonPatience, [&] { return release; });
                --running;
                ++done;
            });
    });
    {
        // The first three hold their places; the feeder waits for one.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, ::tarnwick::testing::kDaemonPatience, [&] { return running == kMost; }));
        release = true;
        cv.notify_all();
    }
    feeder.join();
    workers.finish();
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(most_seen, kMost);
    EXPECT_LE(workers.threads_started(), kMost);
}

}  // namespace
}  // namespace tarnwick::bridge
