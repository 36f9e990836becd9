#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "gui/shell/key_commands.h"
#include "gui/shell/single_instance.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui {
namespace {

TEST(KeyCommands, EachOptionNamesItsActionAndBadOnesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::optional<KeyCommand> want;
    };
    const std::vector<Case> cases = {
        {{"tarnwick"}, std::nullopt},
        {{"tarnwick", "--show-companion"}, std::nullopt},
        {{"tarnwick", "tarnwick://auth?code=1"}, std::nullopt},
        {{"tarnwick", "--rewrite"}, KeyCommand::Rewrite},
        {{"tarnwick", "--edit"}, KeyCommand::Edit},
        {{"tarnwick", "--dictate"}, KeyCommand::DictateToggle},
        {{"tarnwick", "--dictate=toggle"}, KeyCommand::DictateToggle},
        {{"tarnwick", "--dictate=press"}, KeyCommand::DictatePress},
        {{"tarnwick", "--dictate=release"}, KeyCommand::DictateRelease},
        // The program's own name is never read as an option.
        {{"--rewrite"}, std::nullopt},
        // The same action twice is one action.
        {{"tarnwick", "--rewrite", "--rewrite"}, KeyCommand::Rewrite},
    };
    for (const auto& c : cases) {
        auto got = key_command_from_args(c.args);
        ASSERT_TRUE(got) << c.args.back() << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.want) << c.args.back();
        if (c.want) {
            // What a hand-over carries names the same action.
            auto again = key_command_from_args({"tarnwick", key_command_option(*c.want)});
            ASSERT_TRUE(again && *again);
            EXPECT_EQ(**again, *c.want);
        }
    }
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"tarnwick", "--dictate=hold"},
                                               {"tarnwick", "--dictate="},
                                               {"tarnwick", "--rewrite", "--edit"},
                                               {"tarnwick", "--dictate=press", "--dictate=release"}}) {
        auto got = key_command_from_args(bad);
        ASSERT_FALSE(got) << bad.back();
        EXPECT_TRUE(got.error().is("bad_argument"));
    }
}

TEST(KeyCommands, ToggleAlternatesAndAReleaseWithoutAPressDoesNothing) {
    CommandPressState st;
    EXPECT_EQ(st.resolve(KeyCommand::DictateRelease), std::nullopt);
    EXPECT_EQ(st.resolve(KeyCommand::DictateToggle), KeyCommand::DictatePress);
    EXPECT_EQ(st.resolve(KeyCommand::DictateToggle), KeyCommand::DictateRelease);
    EXPECT_EQ(st.resolve(KeyCommand::DictateToggle), KeyCommand::DictatePress);
    // An explicit release ends the toggle's press; the next toggle presses.
    EXPECT_EQ(st.resolve(KeyCommand::DictateRelease), KeyCommand::DictateRelease);
    EXPECT_EQ(st.resolve(KeyCommand::DictateRelease), std::nullopt);
    EXPECT_EQ(st.resolve(KeyCommand::DictatePress), KeyCommand::DictatePress);
    EXPECT_EQ(st.resolve(KeyCommand::DictateToggle), KeyCommand::DictateRelease);
    // Other actions pass through and leave the press alone.
    EXPECT_EQ(st.resolve(KeyCommand::Rewrite), KeyCommand::Rewrite);
    EXPECT_EQ(st.resolve(KeyCommand::Edit), KeyCommand::Edit);
    EXPECT_EQ(st.resolve(KeyCommand::DictateToggle), KeyCommand::DictatePress);
}

TEST(KeyCommands, ACommandGoesToTheRunningProgramAndNeverStartsOne) {
    testing::TempDir d;
    const auto folder = d.path() / "run";
    // Nothing runs yet: the command says so, and leaves no instance behind.
    auto none = SingleInstance::send_to_running(folder, {"tarnwick", "--rewrite"}, "/");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kNotRunning));
    {
        auto first = SingleInstance::acquire(folder, {"tarnwick"}, "/");
        ASSERT_TRUE(first && *first);
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::vector<std::string>> got;
        (*first)->serve([&](std::vector<std::string> args, std::string) {
            std::lock_guard l(m);
            got.push_back(std::move(args));
            cv.notify_all();
        });
        auto sent = SingleInstance::send_to_running(folder, {"tarnwick", "--dictate=press"}, "/");
        ASSERT_TRUE(sent) << sent.error().to_string();
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() == 1; }));
        EXPECT_EQ(got[0], (std::vector<std::string>{"tarnwick", "--dictate=press"}));
    }
    // The program ended: its lock file stays, and nothing holds it.
    auto after = SingleInstance::send_to_running(folder, {"tarnwick", "--edit"}, "/");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(kNotRunning));
}

}  // namespace
}  // namespace tarnwick::gui
