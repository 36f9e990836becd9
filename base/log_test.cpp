#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::log {
namespace {
namespace fs = std::filesystem;

TEST(LogFilter, LongestMatchingTargetWins) {
    auto f = Filter::parse(" tarnwick=info , warn, tarnwick_d::db = trace,hyper=off,bogus=loud");
    EXPECT_EQ(f.level_for("tarnwick_d::capture"), Level::info);
    EXPECT_EQ(f.level_for("tarnwick_d::db"), Level::trace);
    EXPECT_EQ(f.level_for("tarnwick_d::db::pool"), Level::trace);
    EXPECT_EQ(f.level_for("hyper::client"), Level::off);
    EXPECT_EQ(f.level_for("other"), Level::warn);
    EXPECT_EQ(f.most_verbose(), Level::trace);
    // A bare word that is not a level names a target at every level.
    EXPECT_EQ(Filter::parse("mymod").level_for("mymod::x"), Level::trace);
    EXPECT_EQ(Filter::parse("").level_for("x"), Level::error);
}

TEST(Log, FileGetsFilteredLinesWithoutColourAndOldFilesArePruned) {
    testing::TempDir dir;
    for (int d = 1; d <= 9; ++d)
        ASSERT_TRUE(write_file_atomic(dir.path() / fmt::format("tarnwick.log.2020-01-{:02}", d), "old\n"));
    Options o;
    o.filter = "warn,tarnwick_t::chatty=debug";
    o.console = false;
    o.colour = true;
    o.dir = dir.path();
    ASSERT_TRUE(init(o));
    auto quiet = get("tarnwick_t::quiet");
    auto chatty = get("tarnwick_t::chatty");
    quiet.info("hidden {}", 1);
    quiet.warn("shown {}", 2);
    chatty.debug("detail bad={}", std::string("\xff"));
    flush();

    std::set<std::string> files;
    std::string today;
    for (auto& e : fs::directory_iterator(dir.path())) {
        files.insert(e.path().filename().string());
        if (e.path().filename().string() > today) today = e.path().filename().string();
    }
    EXPECT_EQ(files.size(), 7u);
    EXPECT_FALSE(files.count("tarnwick.log.2020-01-01"));
    std::string body = read_file(dir.path() / today).value();
    EXPECT_EQ(body.find("hidden"), std::string::npos);
    EXPECT_NE(body.find("WARN tarnwick_t::quiet: shown 2"), std::string::npos);
    EXPECT_NE(body.find("DEBUG tarnwick_t::chatty: detail bad=\uFFFD"), std::string::npos);
    EXPECT_EQ(body.find('\x1b'), std::string::npos);
    shutdown();
}

// The program's mask sees every message before the file and the hook do.
TEST(Log, MaskAppliesBeforeTheFileAndTheHook) {
    testing::TempDir dir;
    Options o;
    o.console = false;
    o.dir = dir.path();
    o.mask = [](std::string_view m) {
        std::string out(m);
        for (auto at = out.find("hunter2"); at != std::string::npos; at = out.find("hunter2")) out.replace(at, 7, "[x]");
        return out;
    };
    ASSERT_TRUE(init(o));
    std::vector<std::string> hooked;
    set_event_hook(Level::warn, [&](Level, std::string_view, std::string_view m) { hooked.emplace_back(m); });
    get("tarnwick_t::mask").warn("title={}", "password hunter2");
    flush();
    set_event_hook(Level::warn, nullptr);
    std::string body;
    for (auto& e : fs::directory_iterator(dir.path())) body += read_file(e.path()).value();
    EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
    EXPECT_NE(body.find("title=password [x]"), std::string::npos) << body;
    EXPECT_EQ(hooked, std::vector<std::string>{"title=password [x]"});
    ASSERT_TRUE(init(Options{.console = false}));
}

TEST(Log, HookSeesWarningsAndFullQueueDropsInsteadOfBlocking) {
    testing::TempDir dir;
    Options o;
    o.filter = "info";
    o.console = false;
    o.dir = dir.path();
    o.queue_lines = 1;
    ASSERT_TRUE(init(o));
    std::vector<std::string> seen;
    set_event_hook(Level::warn, [&](Level, std::string_view t, std::string_view m) {
        seen.push_back(std::string(t) + "|" + std::string(m));
    });
    auto l = get("tarnwick_t::hook");
    l.info("not a warning");
    l.error("boom");
    size_t before = dropped_lines();
    for (int i = 0; i < 20000; ++i) l.info("spam {}", i);
    set_event_hook(Level::warn, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"tarnwick_t::hook|boom"}));
    EXPECT_GT(dropped_lines(), before);
    shutdown();
}

// The place that logged reaches the hook and the observers as
// "path:line" relative to the source tree, for formatted and plain writes.
TEST(Log, HookAndObserversLearnTheLineThatLogged) {
    Options o;
    o.console = false;
    ASSERT_TRUE(init(o));
    std::vector<std::string> hooked, observed;
    set_event_hook(Level::warn, [&](Level, std::string_view, std::string_view m, std::string_view source) {
        hooked.push_back(std::string(m) + "@" + std::string(source));
    });
    const auto id = add_event_observer(Level::error, [&](Level, std::string_view, std::string_view, std::string_view source) {
        observed.emplace_back(source);
    });
    auto l = get("tarnwick_t::source");
    const int warn_line = __LINE__ + 1;
    l.warn("careful {}", 1);
    const int error_line = __LINE__ + 1;
    l.write(Level::error, "broken");
    remove_event_observer(id);
    set_event_hook(Level::warn, nullptr);
    const std::string file = "base/log_test.cpp:";
    EXPECT_EQ(hooked, (std::vector<std::string>{"careful 1@" + file + std::to_string(warn_line),
                                                "broken@" + file + std::to_string(error_line)}));
    EXPECT_EQ(observed, (std::vector<std::string>{file + std::to_string(error_line)}));
    shutdown();
}

TEST(Log, ObserversSitBesideTheHookAndSurviveInit) {
    Options o;
    o.console = false;
    ASSERT_TRUE(init(o));
    std::vector<std::string> hook, observer;
    set_event_hook(Level::error, [&](Level, std::string_view, std::string_view m) { hook.emplace_back(m); });
    const auto id = add_event_observer(Level::warn, [&](Level l, std::string_view, std::string_view m) {
        observer.push_back(std::string(level_name(l)) + " " + std::string(m));
    });
    auto l = get("tarnwick_t::observer");
    l.info("quiet");
    l.warn("careful");
    ASSERT_TRUE(init(o));  // a new pipeline keeps the observer
    l.error("broken");
    remove_event_observer(id);
    l.warn("after removal");
    set_event_hook(Level::warn, nullptr);
    EXPECT_EQ(hook, (std::vector<std::string>{"broken"}));
    EXPECT_EQ(observer, (std::vector<std::string>{std::string(level_name(Level::warn)) + " careful",
                                                  std::string(level_name(Level::error)) + " broken"}));
    shutdown();
}

// A line written directly, without the level helpers, obeys the filter as
// well: no output, hook or observer sees what the filter holds back.
TEST(Log, DirectWritesPassTheFilterLikeTheHelpers) {
    testing::TempDir dir;
    Options o;
    o.filter = "warn,tarnwick_t::loud=trace";
    o.console = false;
    o.dir = dir.path();
    ASSERT_TRUE(init(o));
    std::vector<std::string> hooked, observed;
    set_event_hook(Level::trace, [&](Level, std::string_view t, std::string_view m) {
        hooked.push_back(std::string(t) + "|" + std::string(m));
    });
    const auto id = add_event_observer(Level::trace, [&](Level, std::string_view t, std::string_view m) {
        observed.push_back(std::string(t) + "|" + std::string(m));
    });
    get("tarnwick_t::quiet").write(Level::info, "held back");
    get("tarnwick_t::quiet").write(Level::warn, "let through");
    get("tarnwick_t::loud").write(Level::debug, "asked for");
    get("tarnwick_t::quiet").write(Level::off, "never");
    remove_event_observer(id);
    set_event_hook(Level::warn, nullptr);
    const std::vector<std::string> want = {"tarnwick_t::quiet|let through", "tarnwick_t::loud|asked for"};
    EXPECT_EQ(hooked, want);
    EXPECT_EQ(observed, want);
    flush();
    std::string body;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) body += *read_file(e.path());
    EXPECT_EQ(body.find("held back"), std::string::npos);
    EXPECT_NE(body.find("let through"), std::string::npos);
    shutdown();
}

}  // namespace
}  // namespace tarnwick::log
