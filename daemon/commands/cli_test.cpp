#include "daemon/commands/cli.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

TEST(Cli, FirstMatchingFlagWins) {
    struct Case {
        std::vector<std::string> args;
        Action action;
    };
    const Case cases[] = {
        {{"tarnwick_d"}, Action::run},
        {{"tarnwick_d", "--ax-control-probe", "--help"}, Action::accessibility_check},
        {{"tarnwick_d", "--help", "--ax-trusted-once"}, Action::accessibility_check},
        {{"tarnwick_d", "--reset-db", "-h"}, Action::help},
        {{"tarnwick_d", "--byok-check", "--scorecard"}, Action::scorecard},
        {{"tarnwick_d", "--byok-check", "--cache-probe"}, Action::cache_probe},
        // The latency probe is a bench program now, not the daemon's.
        {{"tarnwick_d", "--latency-probe"}, Action::run},
        {{"tarnwick_d", "--byok-check"}, Action::byok_check},
        // Only whole, case-sensitive arguments count.
        {{"tarnwick_d", "--Help", "--help=1", "-help", "-H", "--unknown"}, Action::run},
        // The program path itself is not an argument.
        {{"--help"}, Action::run},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(parse(c.args).action, c.action) << joined;
    }
}

TEST(Cli, ResetFlagsAndPlanFile) {
    auto o = parse({"tarnwick_d", "--reset-identity", "--reset-db", "--reset-db"});
    EXPECT_TRUE(o.reset_db);
    EXPECT_TRUE(o.reset_identity);
    EXPECT_FALSE(o.replace_inferred_work);

    o = parse({"tarnwick_d", "--replace-inferred-work", "plan.json", "--reset-db"});
    EXPECT_TRUE(o.replace_inferred_work);
    EXPECT_EQ(o.plan_file, "plan.json");
    EXPECT_FALSE(o.plan_file_missing);

    o = parse({"tarnwick_d", "--replace-inferred-work"});
    EXPECT_TRUE(o.replace_inferred_work);
    EXPECT_TRUE(o.plan_file_missing);
}

TEST(Cli, HelpTextShape) {
    auto text = help_text();
    EXPECT_EQ(text.size(), 1159u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(text.starts_with("tarnwick_d \xE2\x80\x94 personal activity daemon\n\nUSAGE:\n"));
    // Descriptions start in column 22, continuation lines included.
    EXPECT_NE(text.find("\n  --reset-identity   Delete"), std::string_view::npos);
    EXPECT_NE(text.find("\n                     and system signals."), std::string_view::npos);
    // The probes that are not meant for users stay out of the help.
    EXPECT_EQ(text.find("--cache-probe"), std::string_view::npos);
    EXPECT_EQ(text.find("--latency-probe"), std::string_view::npos);
}

}  // namespace
}  // namespace tarnwick::cli

#include "testing/other_os_words.h"

namespace tarnwick::cli {
namespace {

TEST(Cli, HelpNamesThisDesktopOnly) {
    EXPECT_EQ(testing::other_os_words(help_text()), std::vector<std::string>{});
    EXPECT_EQ(testing::other_os_words("Print current Accessibility trust against the Dock"),
              (std::vector<std::string>{"the Dock", "Accessibility trust"}));
}

}  // namespace
}  // namespace tarnwick::cli
