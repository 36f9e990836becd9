#include "daemon/app/boot_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::boot {
namespace {

std::vector<std::string> task_names(const std::vector<BackgroundTask>& tasks, bool (*keep)(const BackgroundTask&)) {
    std::vector<std::string> out;
    for (const auto& t : tasks)
        if (keep(t)) out.push_back(t.name);
    return out;
}

// The end of any of these stops the daemon (the HTTP server is watched by
// the boot itself); every other task may end without stopping it.
TEST(BackgroundTasks, TheEssentialOnesAreTheCaptureLoopTheSchedulersAndTheVectorSave) {
    const auto tasks = background_tasks();
    EXPECT_EQ(task_names(tasks, [](const BackgroundTask& t) { return t.essential; }),
              (std::vector<std::string>{"Capture loop", "Chronicle scheduler", "Nudge scheduler", "Vector save task"}));
}

// What feeds the routes starts before the state is published; the nudge
// scheduler and what follows it only after, and the one-shot maintenance
// jobs last.
TEST(BackgroundTasks, EachStartsInItsStageAndInTheBootsOrder) {
    const auto tasks = background_tasks();
    auto stage_of = [&](const std::string& name) {
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const BackgroundTask& t) { return t.name == name; });
        EXPECT_NE(it, tasks.end()) << name;
        return it == tasks.end() ? Stage::maintenance : it->stage;
    };
    EXPECT_EQ(stage_of("MCP client registration"), Stage::server_started);
    for (const char* n : {"Capture loop", "Capture power meter", "Body pipeline", "Chronicle scheduler"})
        EXPECT_EQ(stage_of(n), Stage::before_publish) << n;
    for (const char* n : {"Deferred integrity check", "Redaction backfill", "Blacklist clean-up"})
        EXPECT_EQ(stage_of(n), Stage::maintenance) << n;

    auto published = task_names(tasks, [](const BackgroundTask& t) { return t.stage == Stage::after_publish; });
    auto at = [&](const char* n) { return std::find(published.begin(), published.end(), n) - published.begin(); };
    const std::vector<const char*> order = {"Nudge scheduler",       "Attention extraction",        "Proactivity scheduler",
                                            "Communication-style sampler", "Work patterns scheduler",
                                            "Inline-outcomes scheduler",   "Rewrite-feedback uploader",
                                            "Style-mining scheduler",      "Stated-rules task",
                                            "Send-commit scheduler",       "Chat fold",
                                            "Chat distill",                "Vector save task",
                                            "Periodic WAL checkpoint"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_LT(at(order[i]), static_cast<long>(published.size())) << order[i];
        if (i > 0) {
            EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i - 1] << " before " << order[i];
        }
    }
}

}  // namespace
}  // namespace tarnwick::boot
