#include "gui/onboarding/active_push.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace tarnwick::gui::onboarding {
namespace {

// Records the posts; the readiness wait blocks until the test opens it.
struct Daemon {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool refuse = false;  // the wait gives up: not ready in time
    int waits = 0;
    std::vector<bool> posts;

    ActivePushDeps deps() {
        ActivePushDeps d;
        d.wait_ready = [this](std::chrono::milliseconds, const std::function<bool()>&) {
            std::unique_lock l(mu);
            ++waits;
            cv.notify_all();
            (void)cv.wait_for(l, ::tarnwick::testing::kDaemonPatience, [&] { return ready || refuse; });
            return ready;
        };
        d.post = [this](bool v) -> Result<void> {
            std::lock_guard l(mu);
            posts.push_back(v);
            cv.notify_all();
            return {};
        };
        return d;
    }
    void open() {
        std::lock_guard l(mu);
        ready = true;
        cv.notify_all();
    }
    template <class Pred>
    void wait_for(Pred p) {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), p));
    }
};

TEST(OnboardingActivePush, ValuesPublishedWhileWaitingCollapseIntoTheNewest) {
    Daemon d;
    OnboardingActivePusher p(d.deps());
    p.publish(true);
    d.wait_for([&] { return d.waits == 1; });  // the first value waits for the daemon
    p.publish(false);
    p.publish(true);
    d.open();
    d.wait_for([&] { return d.posts.size() == 2; });
    EXPECT_EQ(d.posts, (std::vector<bool>{true, true}));
    // The same value again is posted again.
    p.publish(true);
    d.wait_for([&] { return d.posts.size() == 3; });
    EXPECT_TRUE(d.posts.back());
}

TEST(OnboardingActivePush, NotReadyDropsTheValueAndTheNextOneIsPosted) {
    Daemon d;
    d.refuse = true;
    OnboardingActivePusher p(d.deps());
    p.publish(false);
    d.wait_for([&] { return d.waits == 1; });
    {
        std::lock_guard l(d.mu);
        d.refuse = false;
        d.ready = true;
    }
    p.publish(true);
    d.wait_for([&] { return d.posts.size() == 1; });
    EXPECT_EQ(d.posts, std::vector<bool>{true});
}

TEST(OnboardingActivePush, TheWorkerHasEndedWhenThePusherIsGone) {
    // A daemon that never becomes ready: the worker waits until the program
    // ends, and must be finished before the pusher is (at exit the libraries
    // it calls are torn down next).
    std::atomic<bool> waiting{false}, returned{false};
    ActivePushDeps d;
    d.wait_ready = [&](std::chrono::milliseconds, const std::function<bool()>& stopping) {
        waiting = true;
        (void)tarnwick::testing::eventually(stopping, std::chrono::seconds(30));
        returned = true;
        return false;
    };
    d.post = [](bool) -> Result<void> { return {}; };
    {
        OnboardingActivePusher p(std::move(d));
        p.publish(true);
        ASSERT_TRUE(tarnwick::testing::eventually([&] { return waiting.load(); }, std::chrono::seconds(30)));
    }
    EXPECT_TRUE(returned);
}

TEST(OnboardingActivePush, ValueIsOnboardingOrTutorial) {
    EXPECT_TRUE(onboarding_active_value(false, false));
    EXPECT_TRUE(onboarding_active_value(true, true));
    EXPECT_FALSE(onboarding_active_value(true, false));
}

}  // namespace
}  // namespace tarnwick::gui::onboarding
