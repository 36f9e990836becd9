#include "daemon/diagnostics/power_meter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::diagnostics {
namespace {

using namespace std::chrono_literals;

std::array<std::uint64_t, 8> buckets_of(std::initializer_list<std::uint64_t> walk_ms) {
    std::array<std::uint64_t, 8> b{};
    constexpr std::uint64_t upto[7] = {5, 10, 25, 50, 100, 250, 1000};
    for (auto ms : walk_ms) {
        std::size_t i = 0;
        while (i < 7 && ms > upto[i]) ++i;
        ++b[i];
    }
    return b;
}

TEST(PowerMeter, PercentilesAreTheBoundOfTheBucketThatReachesTheRank) {
    struct Case {
        const char* name;
        std::array<std::uint64_t, 8> buckets;
        std::uint64_t p50, p95;
    };
    std::array<std::uint64_t, 8> ten{};
    ten = buckets_of({2000, 20, 20, 20, 20, 20, 20, 20, 20, 20});
    const Case cases[] = {
        {"no walks", {}, 0, 0},
        {"3, 3, 7 and 40 ms", buckets_of({3, 3, 7, 40}), 5, 50},
        {"every walk over a second", buckets_of({1500, 3000}), 1000, 1000},
        {"nine of 20 ms and one of 2 s", ten, 25, 1000},
        {"bucket edges 5 and 6 ms", buckets_of({5, 6}), 5, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(walk_percentile(c.buckets, 0.5), c.p50) << c.name;
        EXPECT_EQ(walk_percentile(c.buckets, 0.95), c.p95) << c.name;
    }
}

TEST(PowerMeter, AReportHoldsTheDifferencesInOrderAndNeverANegativeOne) {
    MeterReading base{};
    MeterReading now{};
    now[0] = 2;        // two walks of up to 5 ms
    now[3] = 1;        // one of up to 50 ms
    now[8] = 3;        // walks
    now[9] = 1;        // walk_errors
    base[11] = 10;     // idle_skips went down: a reading of another order
    now[11] = 4;
    now[12] = 7;       // away_skips
    now[13] = 1;       // slow_rests
    now[14] = 800;     // slow_rest_ms
    now[15] = 46;      // walk_ms_total
    now[16] = 5;       // web_frames
    now[17] = 2;       // web_frames_no_url
    const auto report = power_report(base, now, 600s);
    const EventProperties want = {
        {"interval_s", "600"},   {"walks", "3"},          {"walk_errors", "1"},   {"probe_skips", "0"},
        {"idle_skips", "0"},     {"away_skips", "7"},     {"slow_rests", "1"},    {"slow_rest_ms", "800"},
        {"walk_ms_total", "46"}, {"walk_ms_p50", "5"},    {"walk_ms_p95", "50"},  {"web_frames", "5"},
        {"web_frames_no_url", "2"},
    };
    EXPECT_EQ(report, want);
    EXPECT_EQ(power_report(now, now, 3600s)[0].second, "3600");
    EXPECT_EQ(power_report(now, now, 200ms)[0].second, "1") << "a window is at least one second";
    EXPECT_EQ(power_report(now, now, 3600s)[10], (std::pair<std::string, std::string>("walk_ms_p95", "0")));
}

TEST(PowerMeter, EachWindowIsReportedAgainstThePreviousReadingThenTheResourcesAreReported) {
    boost::asio::io_context io;
    BlockingPool pool(1);
    MeterReading counters{};
    std::vector<EventProperties> sent;
    int resource_jobs = 0;
    PowerMeterOptions o;
    o.read = [&] { return counters; };
    o.send = [&](std::string_view event, const EventProperties& p) {
        EXPECT_EQ(event, "capture_power_meter");
        sent.push_back(p);
        counters[8] += 5;  // the next window sees five more walks
        if (sent.size() == 3) io.stop();
    };
    o.resource_job = [&] {
        ++resource_jobs;
        throw std::runtime_error("a failing resource report changes nothing");
    };
    o.blocking = &pool;
    o.first_window = 1ms;
    o.window = 2ms;
    counters[8] = 100;  // walks before the meter started are not reported
    boost::asio::co_spawn(io, run_power_meter(o), boost::asio::detached);
    io.run();
    pool.join();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][1].second, "0");
    EXPECT_EQ(sent[1][1].second, "5");
    EXPECT_EQ(sent[2][1].second, "5");
    EXPECT_EQ(resource_jobs, 3) << "one resource report after each meter report";
}

}  // namespace
}  // namespace tarnwick::diagnostics
