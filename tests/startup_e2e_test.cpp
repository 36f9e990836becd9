// The desktop program's start: the commands it serves its pages, the first
// remote flags of an install that never had any, and the start argument the
// bridge passes.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/command_table.h"
#include "testing/eventually.h"
#include "testing/fake_daemon.h"
#include "tests/gui_program.h"

namespace tarnwick {
namespace {

using namespace gui_program;
using testing::eventually;

// Whether the program's log says its start has run to the end.
bool started(const std::string& out) {
    const auto at = out.find("tarnwick_lib: tarnwick ");
    return at != std::string::npos && out.find(" started", at) != std::string::npos;
}

// The command names the running program serves, once its listener answers.
std::optional<std::vector<std::string>> served_commands(const ProgramHome& h) {
    std::optional<std::vector<std::string>> names;
    eventually([&] {
        auto body = testing::http_get(h.control, "/commands");
        if (!body) return false;
        auto j = nlohmann::json::parse(*body, nullptr, false);
        if (!j.is_object() || !j["commands"].is_array()) return false;
        names = j["commands"].get<std::vector<std::string>>();
        return true;
    });
    return names;
}

TEST(StartupE2E, TheProgramServesEveryCommandOfTheTableAndTakesShowCompanionOnce) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    ProgramHome h;
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {"--show-companion", "--show-companion"}, h.env(session));
    auto names = served_commands(h);
    ASSERT_TRUE(names) << app.out() << app.err();
    std::vector<std::string> missing;
    for (auto name : testing::kCommandNames)
        if (std::find(names->begin(), names->end(), name) == names->end()) missing.emplace_back(name);
    EXPECT_TRUE(missing.empty()) << "not served: " << nlohmann::json(missing).dump();
    // The argument the bridge passes is taken once, however often it is given.
    // The start has run to its end (the line after the start arguments are read).
    ASSERT_TRUE(eventually([&] { return started(app.out()); })) << app.out();
    const auto out = app.out();
    const std::string line = "--show-companion flag present, scheduling forward bring";
    const auto first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0) << app.out() << app.err();
}

// An install that has never had remote flags asks the flag service at
// start and waits for its answer (here 300 ms) before it chooses the
// companion surface: the aquarium the service names runs in this launch.
// The product waits at most 800 ms from the ask, which a loaded machine can
// spend before the answer is stored (once 1,079 ms): the test gives the wait
// a budget no machine's speed reaches, and the 800 ms are the choice's unit
// test's, on its own clock.
TEST(StartupE2E, AFirstStartWaitsBrieflyForTheFlagServiceAndRunsTheSurfaceItNames) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    session.start({"/usr/bin/xcompmgr"});
    testing::FakeDaemon service;
    testing::DaemonReply answer{200, R"({"flags":{"feature-aquarium-redesign":{"enabled":true}}})"};
    answer.delay = std::chrono::milliseconds(300);
    service.on("/flags", answer);
    ProgramHome h;
    auto env = h.env(session);
    env["TARNWICK_E2E_FLAGS_URL"] = "http://127.0.0.1:" + std::to_string(service.port()) + "/flags";
    env["TARNWICK_E2E_FIRST_FLAG_WAIT_MS"] = "60000";
    const auto flags_file = h.home.data() / "flags.json";
    ASSERT_FALSE(fs::exists(flags_file));
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {}, env);
    ASSERT_TRUE(eventually([&] { return started(app.out()); })) << app.out() << app.err();
    std::optional<nlohmann::json> health;
    ASSERT_TRUE(eventually([&] {
        auto body = testing::http_get(h.control, "/health");
        if (!body) return false;
        health = nlohmann::json::parse(*body, nullptr, false);
        return health->is_object();
    })) << app.out() << app.err();
    EXPECT_EQ((*health)["aquarium"], true) << app.out();
    const auto out = app.out();
    const auto said = out.find("aquarium: first flag answer in ");
    ASSERT_NE(said, std::string::npos) << out;
    const long waited = std::stol(out.substr(said + std::string("aquarium: first flag answer in ").size()));
    // It waited for the answer (the service takes 300 ms) and took it; how
    // soon after it came is the choice's own test, on its own clock.
    EXPECT_GE(waited, 300);
    // The answer is kept: the next launch reads it without asking.
    auto kept = nlohmann::json::parse(testing::slurp(flags_file), nullptr, false);
    ASSERT_TRUE(kept.is_object()) << testing::slurp(flags_file);
    EXPECT_TRUE(kept["remote_fetched_at"].is_number_integer());
    EXPECT_EQ(kept["remote"]["feature-aquarium-redesign"], true);
    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0) << app.out() << app.err();
}

}  // namespace
}  // namespace tarnwick
