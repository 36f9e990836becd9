#include "gui/updater/restart.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::gui::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdateRestart, AProgramThatCannotStartKeepsThisRunGoing) {
    tarnwick::testing::TempDir tmp;
    const auto plain = tmp.path() / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const auto runnable = tmp.path() / "runnable";
    std::ofstream(runnable) << "#!/bin/sh\n";
    fs::permissions(runnable, fs::perms::owner_all);
    struct Case {
        const char* what;
        std::optional<fs::path> program;
        std::optional<std::string> why;
    } cases[] = {
        {"no path", std::nullopt, "the program's own path is unknown"},
        {"no such file", tmp.path() / "gone", std::string(std::strerror(ENOENT))},
        {"not executable", plain, std::string(std::strerror(EACCES))},
        {"executable", runnable, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cannot_start(c.program), c.why) << c.what;
        if (!c.why) continue;
        std::optional<std::string> kept;
        bool recorded = false, on_main = false;
        RestartDeps d;
        d.program = c.program;
        d.keep_running = [&](const std::string& why) { kept = why; };
        d.record_restart = [&] { recorded = true; };
        d.on_main = [&](std::function<void()>) { on_main = true; };
        EXPECT_FALSE(restart_into_installed(std::move(d))) << c.what;
        EXPECT_EQ(kept, c.why) << c.what;
        EXPECT_FALSE(recorded) << c.what;
        EXPECT_FALSE(on_main) << c.what << ": nothing of this run stops";
    }
}

// A startable program: the restart is recorded first, then the exit path and
// the exec run on the main thread.
TEST(UpdateRestart, AStartableProgramIsRecordedThenHandedToTheMainThread) {
    tarnwick::testing::TempDir tmp;
    const auto runnable = tmp.path() / "runnable";
    std::ofstream(runnable) << "#!/bin/sh\n";
    fs::permissions(runnable, fs::perms::owner_all);
    std::vector<std::string> order;
    RestartDeps d;
    d.program = runnable;
    d.keep_running = [&](const std::string&) { order.push_back("keep"); };
    d.record_restart = [&] { order.push_back("record"); };
    d.on_main = [&](std::function<void()>) { order.push_back("main"); };
    EXPECT_TRUE(restart_into_installed(std::move(d)));
    EXPECT_EQ(order, (std::vector<std::string>{"record", "main"}));
}

}  // namespace
}  // namespace tarnwick::gui::updater
