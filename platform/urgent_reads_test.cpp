#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "platform/automation.h"

namespace tarnwick::platform {
namespace {

// A background thread yields to a read the user waits on, and only then;
// every other thread goes on as it is.
TEST(UrgentReads, OnlyABackgroundThreadYieldsAndOnlyWhileAnUrgentReadRuns) {
    struct Case {
        const char* name;
        bool background, urgent, yields;
    } cases[] = {
        {"a background walk while a rewrite reads", true, true, true},
        {"a background walk alone", true, false, false},
        {"the rewrite's own thread", false, true, false},
        {"any thread at rest", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<UrgentReads> urgent;
        if (c.urgent) urgent.emplace();
        // Looked at from a thread of its own, as the walk and the read each
        // run on theirs.
        auto seen = std::async(std::launch::async, [&] {
            std::optional<BackgroundReads> background;
            if (c.background) background.emplace();
            return background_must_yield();
        });
        EXPECT_EQ(seen.get(), c.yields);
        EXPECT_FALSE(background_must_yield()) << "this thread is no background one";
    }
}

// The wait of a background thread ends with the urgent read.
TEST(UrgentReads, AYieldingThreadGoesOnOnceTheUrgentReadEnds) {
    std::optional<UrgentReads> urgent;
    urgent.emplace();
    std::promise<void> marked;
    auto walk = std::async(std::launch::async, [&] {
        const BackgroundReads background;
        marked.set_value();
        yield_to_urgent_reads();
        return background_must_yield();
    });
    marked.get_future().wait();
    urgent.reset();
    EXPECT_FALSE(walk.get());
}

}  // namespace
}  // namespace tarnwick::platform
