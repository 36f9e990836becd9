// The chronicle scheduler: the one long-lived task that writes the chronicle
// of each finished hour, backfills the recent past at start, catches up
// what the daemon slept through, rolls up dirty and missing periods and keeps
// chronicle summaries in the vector index. Without a configured model it
// says once that chronicles are off and starts when the settings name one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "daemon/chronicle/failure.h"
#include "daemon/chronicle/memory.h"
#include "daemon/chronicle/passes.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::chronicle {

struct SchedulerOptions {
    std::shared_ptr<db::Db> db;
    BlockingPool* blocking = nullptr;
    // The settings the daemon started with.
    std::shared_ptr<const config::Config> config;
    // Reads the settings afresh; asked while no model is configured.
    std::function<Result<config::Config>()> reload_settings;
    // Shared with the other background tasks that call the model.
    std::shared_ptr<PauseDeadline> pause;
    Zone zone = nullptr;
    const Clock* clock = &system_clock();
    // A model to use instead of the one the settings name (tests, benches).
    std::shared_ptr<const ChronicleModel> model;

    TrackedTimeFn tracked_time;
    // The vector index, when there is one.
    std::function<bool()> vector_present;
    std::function<Result<void>(std::string_view key, std::string_view text)> vector_upsert;
    std::function<void(std::string_view key)> vector_remove;
    // The knowledge-graph step of the hour's wiki pass (see Context).
    std::function<std::vector<std::string>(const std::vector<db::Snapshot>& snapshots)> hour_graph;
    // The open follow-ups the memory digest mentions (flags and promises
    // belong to other features).
    FollowupSource followups;
    // Passes the scheduler runs beside its own. Without one, the memory
    // digest and identity profile of the settings' identity file.
    ArtefactStep artefacts;

    std::chrono::milliseconds tick_period{60'000};
    std::chrono::milliseconds settings_poll{60'000};
};

// The model the settings name: none when no key or no model address is
// configured; an error when the provider cannot be built.
Result<std::optional<ChronicleModel>> model_from_settings(const config::Config& cfg);

// Runs until the task is dropped; returns only when the provider cannot be
// built.
boost::asio::awaitable<Result<void>> run_scheduler(SchedulerOptions o);

// What one tick keeps between ticks.
struct SchedulerState {
    std::optional<std::int64_t> last_hour_done;
    UpkeepState upkeep;
    std::uint64_t tick_count = 0;
    std::optional<std::chrono::steady_clock::time_point> quota_pause_until;
    std::optional<std::chrono::steady_clock::time_point> storage_pause_until;
    std::int64_t embed_since = 0;
    std::string last_prune_day;
};

// One tick's work (exposed for tests).
boost::asio::awaitable<void> run_tick(const SchedulerOptions& o, const Context& ctx, SchedulerState& st);

}  // namespace tarnwick::chronicle
