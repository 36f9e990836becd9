#include "gui/onboarding/active_push.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "core/api/setting_requests.h"
#include "base/log.h"
#include "core/settings/config.h"
#include "gui/client/health.h"
#include "gui/client/mcp_client.h"

namespace tarnwick::gui::onboarding {

namespace {

const auto& logger() {
    static const auto l = log::get("tarnwick_lib::onboarding");
    return l;
}

constexpr std::chrono::seconds kReadyWait{30};

std::optional<client::McpClient> fresh_client(const client::DaemonClients& daemons) {
    auto c = daemons.get();
    if (!c) return std::nullopt;
    return std::move(*c);
}

}  // namespace

ActivePushDeps daemon_push_deps(std::shared_ptr<const client::DaemonClients> daemons) {
    ActivePushDeps d;
    d.wait_ready = [daemons](std::chrono::milliseconds timeout, const std::function<bool()>& stopping) {
        auto c = fresh_client(*daemons);
        if (!c) return false;
        // The value published at launch is sent while the daemon is still
        // coming up: a daemon not listening yet is waited for like one that
        // is booting, so the launch value is not lost. Another program on
        // the port ends the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto h = client::fetch_health(*c);
            if (h.kind == client::DaemonHealth::Kind::Ready) return true;
            if (h.kind == client::DaemonHealth::Kind::Foreign) return false;
            if (std::chrono::steady_clock::now() >= deadline || stopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    d.post = [daemons](bool active) -> Result<void> {
        auto c = fresh_client(*daemons);
        if (!c) return fail("the daemon client could not be made");
        auto r = c->post_json(api::routes::post_preferences_onboarding_active, api::record_to_json(api::OnboardingActive{active}), client::kRequestTimeout);
        if (!r) return fail(r.error().message);
        return {};
    };
    return d;
}

OnboardingActivePusher::OnboardingActivePusher(ActivePushDeps deps)
    : ch_(std::make_shared<Channel>()), worker_(run, ch_, std::move(deps)) {}

OnboardingActivePusher::~OnboardingActivePusher() {
    {
        MutexLock l(ch_->mu);
        ch_->stopping = true;
    }
    ch_->cv.notify_all();
    if (worker_.joinable()) worker_.join();
}

void OnboardingActivePusher::publish(bool active) {
    {
        MutexLock l(ch_->mu);
        ch_->value = active;
        ++ch_->version;
    }
    ch_->cv.notify_all();
}

void OnboardingActivePusher::run(std::shared_ptr<Channel> ch, ActivePushDeps deps) {
    std::uint64_t seen = 0;
    for (;;) {
        std::optional<bool> value;
        {
            MutexLock l(ch->mu);
            ch->cv.wait(ch->mu, [&]() REQUIRES(ch->mu) { return ch->stopping || ch->version != seen; });
            if (ch->stopping) return;
            seen = ch->version;
            value = ch->value;
        }
        if (!value) continue;
        const char* v = *value ? "true" : "false";
        const auto stopping = [&ch] {
            MutexLock l(ch->mu);
            return ch->stopping;
        };
        if (!deps.wait_ready(std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait), stopping)) {
            if (stopping()) return;
            logger().warn("onboarding: daemon not ready, dropping onboarding_active={} push", v);
            continue;
        }
        if (auto r = deps.post(*value); !r)
            logger().warn("onboarding: onboarding_active={} push failed: {}", v, r.error().message());
    }
}

}  // namespace tarnwick::gui::onboarding
