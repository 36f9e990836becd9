// The capture power meter: how much work the capture loop did, reported
// once per window (first after ten minutes, then every hour) as the log line
// "capture power meter" and the analytics event "capture_power_meter", each
// report followed by the daemon's resource report. The counters belong to
// the capture and only grow; the meter works with differences between two
// readings, so nothing is ever reset.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utility>  // this Boost's Asio uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "base/blocking.h"

namespace tarnwick::diagnostics {

// One reading of the capture's counters: the eight walk-duration buckets
// (up to 5, 10, 25, 50, 100, 250, 1000 ms, longer), then walks, walk_errors,
// probe_skips, idle_skips, away_skips, slow_rests, slow_rest_ms,
// walk_ms_total, web_frames and web_frames_no_url.
using MeterReading = std::array<std::uint64_t, 18>;

using EventProperties = std::vector<std::pair<std::string, std::string>>;

// The bucket bound (5 ... 1000 ms) where the running total of the bucket
// counts first reaches the rank ceil(q * n); 1000 when only the overflow
// bucket reaches it; 0 without walks.
std::uint64_t walk_percentile(const std::array<std::uint64_t, 8>& buckets, double q);

// The thirteen properties of one report, in order: interval_s (the window
// in whole seconds, at least 1), the counter differences (a counter that
// reads lower than its baseline gives 0) and the two percentiles.
EventProperties power_report(const MeterReading& baseline, const MeterReading& now, std::chrono::nanoseconds window);

struct PowerMeterOptions {
    std::function<MeterReading()> read;
    // Sends one analytics event (dropped when analytics are off).
    std::function<void(std::string_view event, const EventProperties&)> send;
    // The resource report, run on the blocking pool after each meter report
    // and waited for; its failure is ignored.
    std::function<void()> resource_job;
    BlockingPool* blocking = nullptr;
    std::chrono::nanoseconds first_window = std::chrono::minutes(10);
    std::chrono::nanoseconds window = std::chrono::hours(1);
};

// Runs until the runtime stops.
boost::asio::awaitable<void> run_power_meter(PowerMeterOptions o);

}  // namespace tarnwick::diagnostics
