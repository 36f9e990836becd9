#include "gui/transcription/bounded_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace tarnwick::gui::transcription {
namespace {

using namespace std::chrono_literals;

// A question that does not return until the test lets it, as the sound
// server's device list hung in its PipeWire connection.
struct Gate {
    Mutex mu;
    CondVar cv;
    bool open GUARDED_BY(mu) = false;
    int answer GUARDED_BY(mu) = 0;
    void let_through(int value) {
        {
            MutexLock l(mu);
            open = true;
            answer = value;
        }
        cv.notify_all();
    }
    int wait() {
        MutexLock l(mu);
        cv.wait(mu, [&]() REQUIRES(mu) { return open; });
        return answer;
    }
};

// A question that hangs holds no caller past its limit, and callers that
// come meanwhile share it instead of leaving one hung thread each; once it
// answers, the answer is theirs.
TEST(BoundedProbe, AHungQuestionHoldsNoCallerAndIsAskedOnceUntilItAnswers) {
    auto gate = std::make_shared<Gate>();
    BoundedProbe<int> probe([gate]() -> Result<int> { return gate->wait(); }, "the devices");
    for (int caller = 0; caller < 3; ++caller) {
        auto r = probe.get(20ms);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("the devices did not answer"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(probe.asked(), 1u);
    gate->let_through(7);
    auto r = probe.get(60s);  // the answer of the question that hung
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 7);
}

// The program's end: a caller waiting for a hung question is let go at
// once, and no later caller starts another.
TEST(BoundedProbe, AbandonEndsAWaitUnderWayAndAsksNoMore) {
    auto gate = std::make_shared<Gate>();
    BoundedProbe<int> probe([gate]() -> Result<int> { return gate->wait(); }, "the devices");
    Result<int> waited = 0;
    std::thread caller([&] { waited = probe.get(std::chrono::hours(1)); });
    while (probe.asked() == 0) std::this_thread::yield();
    probe.abandon();
    caller.join();
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().message().find("the program is ending"), std::string::npos) << waited.error().message();
    auto later = probe.get(std::chrono::hours(1));
    ASSERT_FALSE(later);
    EXPECT_EQ(probe.asked(), 1u);
    gate->let_through(1);  // the hung thread ends before the gate goes
}

// An answer that comes in time, or an error the question gave, reaches
// the caller as it came; a question that ended is asked again next time.
TEST(BoundedProbe, AnswersAndErrorsReachTheCallerAndEachCallAfterAnAnswerAsksAgain) {
    int n = 0;
    BoundedProbe<int> probe([&n]() -> Result<int> {
        if (++n == 2) return fail("no sound server");
        return n;
    }, "the devices");
    auto first = probe.get(60s);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 1);
    auto second = probe.get(60s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "no sound server");
    auto third = probe.get(60s);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(*third, 3);
    EXPECT_EQ(probe.asked(), 3u);
}

}  // namespace
}  // namespace tarnwick::gui::transcription
