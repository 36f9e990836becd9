// The communication-style sampler: at most about twice a day it describes
// how the user writes on each communication surface. Hourly ticks after a
// first delay of 30 s; a run at most every 12 hours (a marker file beside
// the identity file remembers the last), on a fresh install only after a
// day or once 500 substantial captures exist; failed runs back off from
// 15 minutes doubling to a day, and an account or quota failure pauses the
// background model work for 30 minutes. Off without a model key. Pulls in
// Asio: include only where started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"
#include "base/result.h"
#include "daemon/runtime/gateway_pause.h"
#include "daemon/style/comm_style.h"

namespace tarnwick::style {

struct SamplerRetry {
    std::int64_t retry_at = 0;
    std::uint32_t failures = 0;
};

// The time a marker file holds, if it holds a decimal number.
std::optional<std::uint64_t> read_sampler_marker(const std::filesystem::path& file);
// min(900 * 2^min(n-1, 16), 86400) seconds after the n-th failure in a row.
std::int64_t sampler_retry_delay(std::uint32_t failures);

struct SamplerTick {
    std::filesystem::path marker_dir;  // holds the two marker files; empty: none
    std::function<Result<std::int64_t>()> count_substantial;
    std::function<Result<std::uint64_t>()> run;
};

// One tick at `now`: the gates, then perhaps a run.
void sampler_tick(const SamplerTick& t, SamplerRetry& retry, runtime::GatewayPause& gateway_pause, std::int64_t now);

Result<std::int64_t> count_substantial_snapshots(db::Db& db);

struct SamplerOptions {
    TextRecords records;
    // The pause every background model task respects; made here when the
    // wiring gives none.
    std::shared_ptr<runtime::GatewayPause> gateway_pause;
    std::chrono::seconds first_delay{30};
    std::chrono::seconds period{3600};
};

boost::asio::awaitable<void> run_sampler(std::shared_ptr<db::Db> db, std::shared_ptr<const config::Config> cfg,
                                         SamplerOptions options, BlockingPool* blocking);

}  // namespace tarnwick::style
