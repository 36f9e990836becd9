#include "bridge/launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "bridge/daemon_address.h"
#include "bridge/daemon_client.h"
#include "bridge/test_util.h"
#include "testing/fake_daemon.h"
#include "testing/loopback.h"

namespace tarnwick::bridge {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;
using testing::DaemonReply;
using test::LogCapture;
using test::TempDir;
using test::write_file;

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FindDesktopProgram, SiblingFirstThenThePathFile) {
    TempDir dir;
    const fs::path exe = dir.path() / "bin";
    const fs::path elsewhere = dir.path() / "app" / "tarnwick";
    write_file(elsewhere, "x");

    LogCapture log;
    EXPECT_EQ(find_desktop_program(exe), std::nullopt) << "neither program nor path file";

    write_file(exe / "tarnwick-app.path", elsewhere.string() + "\r\n  ");
    EXPECT_EQ(find_desktop_program(exe), elsewhere);

    write_file(exe / "tarnwick", "x");
    EXPECT_EQ(find_desktop_program(exe), exe / "tarnwick");
    fs::remove(exe / "tarnwick");

    write_file(exe / "tarnwick-app.path", (dir.path() / "removed").string());
    EXPECT_EQ(find_desktop_program(exe), std::nullopt);
    EXPECT_TRUE(log.contains((exe / "tarnwick-app.path").string() + " points at " + (dir.path() / "removed").string() +
                             ", which does not exist"));

    write_file(exe / "tarnwick-app.path", "\xFF\xFE");
    EXPECT_EQ(find_desktop_program(exe), std::nullopt);

    // A build tree: the bridge in bridge/, the desktop program in gui/.
    const fs::path build = dir.path() / "build";
    write_file(build / "gui" / "tarnwick", "x");
    EXPECT_EQ(find_desktop_program(build / "bridge"), build / "gui" / "tarnwick");
    EXPECT_EQ(find_desktop_program(build / "other"), std::nullopt);
}

struct ReadyFixture {
    TempDir dir;
    fs::path token_file = dir.path() / ".tarnwick" / "api-token";
    fs::path exe = dir.path() / "bin";
    std::shared_ptr<DaemonClient> client = std::make_shared<DaemonClient>(token_file, std::string("tok"));
    void point_at(std::uint16_t port) { write_file(port_file_for(token_file), std::to_string(port) + "\n"); }
    auto deadline(int ms) const { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }
};

TEST(EnsureDaemonReady, NothingListeningAndNothingToStartAnswersAtOnce) {
    ReadyFixture f;
    const testing::ClosedLoopbackPort closed;
    f.point_at(closed.port());
    LogCapture log;
    // A deadline the answer must not wait for.
    const auto got = ensure_daemon_ready(*f.client, f.deadline(600000), f.exe);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "Tarnwick isn't running, and no Tarnwick desktop program was found beside tarnwick_mcp to start it. "
              "Start the Tarnwick app (the tarnwick program) and retry.");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[tarnwick-mcp] daemon not reachable \u2014 attempting to launch Tarnwick\n",
                               "[tarnwick-mcp] no sibling Tarnwick binary next to proxy\n"}));
}

TEST(EnsureDaemonReady, ReadyDaemonCostsOneHealthCheckAndNoLog) {
    ReadyFixture f;
    FakeDaemon daemon("tok");
    f.point_at(daemon.port());
    LogCapture log;
    EXPECT_TRUE(ensure_daemon_ready(*f.client, f.deadline(5000), f.exe).has_value());
    EXPECT_EQ(daemon.requests_to("/health").size(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST(EnsureDaemonReady, BootingDaemonIsAwaitedWithoutStartingAnything) {
    ReadyFixture f;
    write_script(f.exe / "tarnwick", "touch \"" + (f.dir.path() / "launched").string() + "\"\n");
    FakeDaemon daemon("tok");
    std::atomic<int> checks{0};
    daemon.on("/health", [&](const testing::DaemonRequest&) {
        const bool booted = ++checks > 3;
        return DaemonReply{200, booted ? R"({"service":"tarnwick_d","status":"ok"})"
                                     : R"({"service":"tarnwick_d","status":"starting"})"};
    });
    f.point_at(daemon.port());
    LogCapture log;
    EXPECT_TRUE(ensure_daemon_ready(*f.client, f.deadline(20000), f.exe).has_value());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[tarnwick-mcp] daemon ready\n"});
    EXPECT_FALSE(fs::exists(f.dir.path() / "launched"));
}

TEST(EnsureDaemonReady, StartsTheDesktopProgramWhenNothingListens) {
    ReadyFixture f;
    FakeDaemon daemon("tok");
    const testing::ClosedLoopbackPort closed;
    f.point_at(closed.port());
    // The stand-in desktop program records its arguments and "starts the
    // daemon" by pointing the port file at the running fake.
    write_script(f.exe / "tarnwick", "printf '%s|' \"$@\" > \"" + (f.dir.path() / "args").string() + "\"\n" +
                                         "printf '" + std::to_string(daemon.port()) + "\\n' > \"" +
                                         port_file_for(f.token_file).string() + "\"\n");
    LogCapture log;
    EXPECT_TRUE(ensure_daemon_ready(*f.client, f.deadline(20000), f.exe).has_value());
    EXPECT_EQ(read_text(f.dir.path() / "args"), "--show-companion|");
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[tarnwick-mcp] daemon not reachable \u2014 attempting to launch Tarnwick\n");
    EXPECT_EQ(lines[1], "[tarnwick-mcp] launching " + (f.exe / "tarnwick").string() + " --show-companion\n");
    EXPECT_EQ(lines.back(), "[tarnwick-mcp] daemon ready\n");
}

TEST(EnsureDaemonReady, GivesUpAtTheDeadlineWithTheUserFacingText) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& exe, const fs::path& root)> setup;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"start refused",
         [](const fs::path& exe, const fs::path&) { write_file(exe / "tarnwick", "not a program"); },
         {"daemon not reachable \u2014 attempting to launch Tarnwick", "launching <exe>/tarnwick --show-companion",
          "launch failed: *", "launch failed; waiting in case the daemon is restarting",
          "timed out waiting for daemon to become ready"}},
    };
    for (const auto& c : cases) {
        ReadyFixture f;
        const testing::ClosedLoopbackPort closed;
        f.point_at(closed.port());
        c.setup(f.exe, f.dir.path());
        LogCapture log;
        const auto got = ensure_daemon_ready(*f.client, f.deadline(400), f.exe);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error().message(),
                  "Tarnwick isn't ready and could not be started within 60 s. Open the Tarnwick app manually and retry.");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.log.size()) << c.what;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string want = "[tarnwick-mcp] " + c.log[i];
            const auto at = want.find("<exe>");
            if (at != std::string::npos) want.replace(at, 5, f.exe.string());
            if (want.back() == '*') {
                want.pop_back();
                EXPECT_EQ(lines[i].substr(0, want.size()), want) << c.what;
            } else {
                EXPECT_EQ(lines[i], want + "\n") << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::bridge
