#include "gui/handlers/first_flags.h"

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::gui::handlers {
namespace {

using namespace std::chrono_literals;
using Clock = FirstFlagAnswer::Clock;

// A launch: a flag file, a flag service the test answers for, a clock the
// test moves, and the fetch task held until the test runs it.
struct Launch {
    tarnwick::testing::TempDir tmp;
    std::shared_ptr<flags::FlagStore> store = std::make_shared<flags::FlagStore>(tmp.path() / "flags.json");
    Result<std::map<std::string, bool>> service = std::map<std::string, bool>{{"feature-aquarium-redesign", true}};
    int fetches = 0;
    std::vector<std::function<void()>> tasks;
    Clock::duration moved{};
    Clock::time_point start = Clock::now();
    std::unique_ptr<FirstFlagAnswer> answer;

    Launch() {
        FirstFlagAnswer::Deps d;
        d.store = store;
        d.fetch = [this] {
            ++fetches;
            return service;
        };
        d.spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
        d.now = [this] { return start + moved; };
        answer = std::make_unique<FirstFlagAnswer>(std::move(d));
    }
    void run_tasks() {
        auto t = std::move(tasks);
        tasks.clear();
        for (auto& f : t) f();
    }
};

TEST(FirstFlagAnswer, NoFetchWhenTheFlagsCameOnAnEarlierLaunchOrTheTestGivesNoAddress) {
    {
        Launch l;
        std::ofstream(l.tmp.path() / "flags.json")
            << R"({"overrides":{},"remote":{"feature-aquarium-redesign":true},"remote_fetched_at":1700000000,"settings":{}})";
        EXPECT_FALSE(l.answer->arm(false, false));
        EXPECT_TRUE(l.tasks.empty());
        auto c = l.answer->choose();
        EXPECT_TRUE(c.aquarium);
        EXPECT_EQ(c.said, "");
        EXPECT_EQ(l.fetches, 0);
    }
    {
        Launch l;
        EXPECT_FALSE(l.answer->arm(true, false));
        EXPECT_TRUE(l.tasks.empty());
        EXPECT_FALSE(l.answer->choose().aquarium);
    }
}

TEST(FirstFlagAnswer, AnAnswerInTimeIsStoredAndDecides) {
    Launch l;
    ASSERT_TRUE(l.answer->arm(true, true));
    l.moved = 300ms;
    l.run_tasks();
    auto c = l.answer->choose();
    EXPECT_TRUE(c.aquarium);
    EXPECT_EQ(c.said, "aquarium: first flag answer in 300 ms");
    EXPECT_TRUE(l.store->snapshot().remote_fetched_at);
    // A second choice answers the same without another wait or fetch.
    l.service = std::map<std::string, bool>{};
    auto again = l.answer->choose();
    EXPECT_TRUE(again.aquarium);
    EXPECT_EQ(again.said, c.said);
    EXPECT_EQ(l.fetches, 1);
}

TEST(FirstFlagAnswer, AnAnswerAlreadyWaitingIsTakenEvenWithNoBudgetLeft) {
    Launch l;
    ASSERT_TRUE(l.answer->arm(false, false));
    l.run_tasks();
    l.moved = 900ms;  // the daemon's start took longer than the budget
    auto c = l.answer->choose();
    EXPECT_TRUE(c.aquarium);
    EXPECT_EQ(c.said, "aquarium: first flag answer in 900 ms");
}

TEST(FirstFlagAnswer, FailuresSayWhyAndTheFlagKeepsItsOtherValue) {
    struct Case {
        const char* what;
        std::function<void(Launch&)> prepare;
        std::string said_prefix;
    };
    const Case cases[] = {
        {"the service fails",
         [](Launch& l) {
             l.service = fail("flags endpoint http://x/flags returned 503");
             l.run_tasks();
         },
         "aquarium: no first flag answer after 0 ms: flags endpoint http://x/flags returned 503"},
        {"the answer cannot be stored",
         [](Launch& l) {
             std::filesystem::create_directories(l.tmp.path() / "flags.json.tmp");
             l.run_tasks();
         },
         "aquarium: no first flag answer after 0 ms: not saved: "},
        {"the task never ran", [](Launch& l) { l.tasks.clear(); },
         "aquarium: no first flag answer after 0 ms: the fetch stopped without an answer"},
        {"the budget is spent", [](Launch& l) { l.moved = 800ms; },
         "aquarium: no first flag answer within 800 ms; this launch runs the panel"},
    };
    for (const auto& k : cases) {
        Launch l;
        ASSERT_TRUE(l.answer->arm(false, false)) << k.what;
        k.prepare(l);
        auto c = l.answer->choose();
        EXPECT_FALSE(c.aquarium) << k.what;
        EXPECT_EQ(c.said.substr(0, k.said_prefix.size()), k.said_prefix) << k.what << ": " << c.said;
    }
}

TEST(FirstFlagAnswer, ALateAnswerIsStoredForTheNextLaunch) {
    Launch l;
    ASSERT_TRUE(l.answer->arm(false, false));
    l.moved = 800ms;
    EXPECT_FALSE(l.answer->choose().aquarium);
    l.moved = 1200ms;
    l.run_tasks();  // the answer comes after the choice
    EXPECT_FALSE(l.answer->choose().aquarium);  // this launch keeps its choice
    FirstFlagAnswer::Deps next;
    next.store = std::make_shared<flags::FlagStore>(l.tmp.path() / "flags.json");
    next.fetch = [] { return Result<std::map<std::string, bool>>(fail("not asked")); };
    next.spawn = [](std::function<void()>) { ADD_FAILURE() << "the next launch fetched again"; };
    FirstFlagAnswer following(std::move(next));
    EXPECT_FALSE(following.arm(false, false));
    EXPECT_TRUE(following.choose().aquarium);
}

TEST(FirstFlagAnswer, TheChoiceWaitsForAFetchRunningOnAnotherThread) {
    Launch l;
    std::thread worker;
    FirstFlagAnswer::Deps d;
    d.store = l.store;
    d.fetch = [&l] { return l.service; };
    d.spawn = [&worker](std::function<void()> task) { worker = std::thread(std::move(task)); };
    // A budget no loaded machine runs out of: the choice must wait for the answer.
    d.budget = std::chrono::minutes(5);
    FirstFlagAnswer real(std::move(d));
    ASSERT_TRUE(real.arm(false, false));
    auto c = real.choose();
    worker.join();
    EXPECT_TRUE(c.aquarium) << c.said;
    EXPECT_TRUE(c.said.starts_with("aquarium: first flag answer in ")) << c.said;
}

}  // namespace
}  // namespace tarnwick::gui::handlers
