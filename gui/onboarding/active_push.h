// Tells the daemon whether the user is in onboarding (or a tutorial): every
// published value reaches POST /preferences/onboarding-active through one
// worker thread; values published while it is busy collapse into the
// newest one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::onboarding {

struct ActivePushDeps {
    // Waits until the daemon is ready, at most `timeout`, giving up early
    // once `stopping` says the program is ending; false when it is not
    // ready (the value is then dropped).
    std::function<bool(std::chrono::milliseconds timeout, const std::function<bool()>& stopping)> wait_ready;
    // Posts {"active": value}; the error text on failure.
    std::function<Result<void>(bool active)> post;
};

// The real daemon, through the program's shared client (at the configured
// port or where the supervisor moved the daemon).
ActivePushDeps daemon_push_deps(std::shared_ptr<const client::DaemonClients> daemons);

class OnboardingActivePusher {
public:
    explicit OnboardingActivePusher(ActivePushDeps deps);
    ~OnboardingActivePusher();
    OnboardingActivePusher(const OnboardingActivePusher&) = delete;
    OnboardingActivePusher& operator=(const OnboardingActivePusher&) = delete;

    // Stores the value and wakes the worker, also when the value is unchanged.
    void publish(bool active);

private:
    // Shared with the worker. The worker is joined when the pusher goes
    // away: left running into the process's exit, it would call into
    // libraries already torn down (the TLS library's random source).
    struct Channel {
        Mutex mu;
        CondVar cv;
        std::optional<bool> value GUARDED_BY(mu);
        std::uint64_t version GUARDED_BY(mu) = 0;
        bool stopping GUARDED_BY(mu) = false;
    };
    static void run(std::shared_ptr<Channel> ch, ActivePushDeps deps);

    std::shared_ptr<Channel> ch_;
    std::thread worker_;
};

// The in-onboarding value: first run not complete, or a tutorial running.
inline bool onboarding_active_value(bool onboarding_complete, bool tutorial_active) {
    return !onboarding_complete || tutorial_active;
}

}  // namespace tarnwick::gui::onboarding
