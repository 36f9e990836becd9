// The attention task: once a minute it reads up to four queued mail, calendar
// and meeting captures with the language model and stores the e-mails,
// events and commitments they show. Cheap tests (blacklist, booking pages,
// plain calendar views) come before any model call; the screen goes to the
// model only as numbered, delimited, untrusted evidence, and only replies
// that resolve to verbatim screen text are stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "core/llm/provider.h"
#include "daemon/attention/queue.h"
#include "daemon/attention/store.h"
#include "daemon/db/snapshot.h"
#include "daemon/runtime/gateway_pause.h"

namespace tarnwick::db {
class Db;
}
namespace tarnwick::state {
class AppState;
}

namespace tarnwick::attention {

inline constexpr std::uint32_t kReplyTokens = 2500;
inline constexpr std::int64_t kRefusalPauseS = 1800;

// The cooldown shared with every other background task that calls the model.
using GatewayPause = runtime::GatewayPause;

struct TaskOptions {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<GatewayPause> pause;
    std::string model;
    std::string identity_path;
    // Source classification and calendar view reading of the snapshot store.
    db::AttentionGate gate;
    std::function<bool(std::optional<std::string_view>)> is_booking_page;
    // Onboarding of the desktop program is running: skip the tick.
    std::function<bool()> onboarding_active;
    StoreOptions store;
    // Run after every pass (the open-loop upkeep, the promise review);
    // their failures are logged by the task.
    std::function<Result<void>()> upkeep;
    std::function<Result<void>(const llm::LlmProvider&)> promise_review;
    std::function<std::int64_t()> now;  // Unix seconds; empty: the wall clock
    std::chrono::seconds first_delay{45};
    std::chrono::seconds period{60};
};

// Mail surface: mail words in the application name, a mail host, an
// Outlook mail address, a webmail title.
bool is_mail_surface(std::string_view app, std::optional<std::string_view> url, std::string_view title);
// How many of the nine booking phrases the lower-cased text contains.
int booking_phrase_count(std::string_view text);

// One pass over at most four pending snapshots (blocking; the model call
// included). An error ends the pass; the snapshots after it stay pending.
Result<void> run_pass(const TaskOptions& o, const llm::LlmProvider& provider);

// The endless task; ends at once when no model key or provider is set up.
boost::asio::awaitable<Result<void>> extraction_loop(TaskOptions o, std::optional<llm::LlmProvider> provider,
                                                     BlockingPool* blocking);

}  // namespace tarnwick::attention
