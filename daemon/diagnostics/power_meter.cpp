#include "daemon/diagnostics/power_meter.h"

#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace asio = boost::asio;

namespace tarnwick::diagnostics {

namespace {

constexpr std::uint64_t kBucketBounds[7] = {5, 10, 25, 50, 100, 250, 1000};
constexpr const char* kCounterNames[10] = {"walks",        "walk_errors",   "probe_skips", "idle_skips",
                                           "away_skips",   "slow_rests",    "slow_rest_ms", "walk_ms_total",
                                           "web_frames",   "web_frames_no_url"};

const log::Logger& logger() {
    static const log::Logger l = log::get("tarnwick_d::metering");
    return l;
}

}  // namespace

std::uint64_t walk_percentile(const std::array<std::uint64_t, 8>& buckets, double q) {
    std::uint64_t n = 0;
    for (auto b : buckets) n += b;
    if (n == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(n)));
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        running += buckets[i];
        if (running >= rank) return kBucketBounds[i];
    }
    return 1000;
}

EventProperties power_report(const MeterReading& baseline, const MeterReading& now, std::chrono::nanoseconds window) {
    MeterReading d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = now[i] > baseline[i] ? now[i] - baseline[i] : 0;
    std::array<std::uint64_t, 8> buckets{};
    for (std::size_t i = 0; i < 8; ++i) buckets[i] = d[i];
    const double seconds = std::max(1.0, std::chrono::duration<double>(window).count());
    EventProperties p;
    p.emplace_back("interval_s", std::to_string(static_cast<std::uint64_t>(seconds)));
    for (std::size_t i = 0; i < 8; ++i) p.emplace_back(kCounterNames[i], std::to_string(d[8 + i]));
    p.emplace_back("walk_ms_p50", std::to_string(walk_percentile(buckets, 0.5)));
    p.emplace_back("walk_ms_p95", std::to_string(walk_percentile(buckets, 0.95)));
    p.emplace_back(kCounterNames[8], std::to_string(d[16]));
    p.emplace_back(kCounterNames[9], std::to_string(d[17]));
    return p;
}

asio::awaitable<void> run_power_meter(PowerMeterOptions o) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    MeterReading baseline = o.read();
    auto window = o.first_window;
    for (;;) {
        timer.expires_after(window);
        co_await timer.async_wait(asio::use_awaitable);
        const MeterReading now = o.read();
        const auto report = power_report(baseline, now, window);
        auto value = [&](std::string_view key) {
            for (const auto& [k, v] : report)
                if (k == key) return v;
            return std::string("0");
        };
        logger().info(
            "capture power meter interval_s={} walks={} walk_errors={} probe_skips={} idle_skips={} away_skips={} "
            "walk_ms_p50={} walk_ms_p95={}",
            value("interval_s"), value("walks"), value("walk_errors"), value("probe_skips"), value("idle_skips"),
            value("away_skips"), value("walk_ms_p50"), value("walk_ms_p95"));
        if (o.send) o.send("capture_power_meter", report);
        if (o.resource_job && o.blocking) {
            // The resource report's outcome, a failure included, changes
            // nothing here. Named before it is awaited (see run_blocking).
            auto run_job = [job = o.resource_job]() -> bool {
                try {
                    job();
                } catch (...) {
                }
                return true;
            };
            (void)co_await run_blocking(*o.blocking, run_job);
        }
        baseline = now;
        window = o.window;
    }
}

}  // namespace tarnwick::diagnostics
