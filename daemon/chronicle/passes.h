// The passes of chronicle generation, each one asynchronous operation in the
// scheduler's task: the hour pass, the rollup of one period, the start-up
// backfill of hours and days, and the upkeep pass (missed hours, missing
// periods, memory artefacts). Database work and model calls run as blocking
// jobs; no connection is held across a model call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "daemon/chronicle/generator.h"
#include "daemon/chronicle/periods.h"
#include "daemon/chronicle/store.h"

namespace tarnwick {
class BlockingPool;
}
namespace tarnwick::db {
class Db;
}

namespace tarnwick::chronicle {

// What the passes share; filled once by the scheduler.
struct Context {
    std::shared_ptr<db::Db> db;
    BlockingPool* blocking = nullptr;
    std::shared_ptr<const ChronicleModel> model;
    Zone zone = nullptr;
    const Clock* clock = &system_clock();
    // Tracked foreground time for a month's highlights; empty leaves it out.
    TrackedTimeFn tracked_time;
    // Forgets a chronicle's vector; empty when there is no vector index.
    std::function<void(std::string_view key)> remove_vector_key;
    // The knowledge-graph step of an hour's wiki pass: writes the hour's
    // relations and returns candidate entity names (runs on the blocking
    // pool); empty leaves the hints out.
    std::function<std::vector<std::string>(const std::vector<db::Snapshot>& snapshots)> hour_graph;
    // Whether a stored hour also feeds the wiki.
    bool wiki = true;

    std::int64_t now_unix() const;
};

// One hour: true when nothing was left to summarise (nothing stored).
boost::asio::awaitable<Result<bool>> process_hour(const Context& ctx, std::string hour_key);
// One period's row from the rows below it, removed when they are gone.
boost::asio::awaitable<Result<void>> rollup_period(const Context& ctx, Period p);

// The missing hour chronicles of the last `days` days, at most `max_hours`
// of them (the newest), oldest first.
boost::asio::awaitable<Result<void>> backfill_hours(const Context& ctx, int days = 7, int max_hours = 24);
// Day rows of the last `max_days` days that are missing or dirty.
boost::asio::awaitable<Result<void>> backfill_days(const Context& ctx, int max_days = 7);

// The memory digest and the identity profile, run by the upkeep pass when
// nothing else is due.
struct ArtefactOutcome {
    enum class Kind { idle, ran, failed } kind = Kind::idle;
    std::string artefact;  // "digest" or "identity" when it ran
    Error error;           // when it failed
};
using ArtefactStep = std::function<boost::asio::awaitable<ArtefactOutcome>(std::int64_t now)>;

struct UpkeepState {
    std::set<std::string> missed_hours;
    PeriodBackoffMap period_backoff;
};

struct UpkeepOutcome {
    enum class Kind { caught_up_hour, rolled_up, artefact, idle } kind = Kind::idle;
    std::string hour_key;
    std::optional<Period> period;
    std::string artefact;
};

// One unit of slower work: the newest missed hour, else the next due period,
// else the memory artefacts.
boost::asio::awaitable<Result<UpkeepOutcome>> run_upkeep_pass(const Context& ctx, UpkeepState& state,
                                                             std::int64_t tick_unix, const ArtefactStep& artefacts);

}  // namespace tarnwick::chronicle
