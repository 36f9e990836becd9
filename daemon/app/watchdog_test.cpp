#include "daemon/app/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::watchdog {
namespace {

TEST(Watchdog, ReportsEachStallOnceAndReArms) {
    StallDetector d;
    struct Step {
        std::uint64_t now, last;
        std::optional<std::uint64_t> report;
    };
    const Step steps[] = {
        {300'000, 0, std::nullopt},        // exactly the threshold: no stall
        {300'001, 0, 300},                 // just past it: one report
        {310'001, 0, std::nullopt},        // the same stall goes on: silent
        {1'200'000, 0, std::nullopt},      // twenty minutes: still one report
        {1'210'000, 1'209'000, std::nullopt},  // fresh again: re-armed
        {1'520'000, 1'209'000, 311},       // a second stall is reported again
        {5, 10, std::nullopt},             // a beat "in the future" is no silence
    };
    for (const auto& s : steps) EXPECT_EQ(d.check(s.now, s.last), s.report) << s.now;
}

TEST(Watchdog, MarkerIsWrittenThenReportedAndRemovedAtNextStart) {
    testing::TempDir tmp;
    EXPECT_EQ(stall_message(304), "RUNTIME STALL: async runtime silent for 304s (reported, not acted on)");

    ::testing::internal::CaptureStderr();
    record_stall(tmp.path(), 304);
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tarnwick_d: RUNTIME STALL: async runtime silent for 304s"), std::string::npos);
    EXPECT_EQ(read_file(tmp.path() / ".runtime-stall").value(), "304");
    EXPECT_NE(read_file(tmp.path() / "boot.log").value_or("").find("RUNTIME STALL"), std::string::npos);

    report_previous_stall(tmp.path());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".runtime-stall"));

    // A marker that is not UTF-8 is left alone.
    ASSERT_TRUE(write_file_atomic(tmp.path() / ".runtime-stall", "\xff\xfe"));
    report_previous_stall(tmp.path());
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".runtime-stall"));
}

// Stopping joins the watch thread and ends the heartbeat, so the runtime has
// no work of the watchdog left.
TEST(Watchdog, StopJoinsTheThreadAndEndsTheHeartbeat) {
    testing::TempDir tmp;
    boost::asio::io_context io;
    {
        Watchdog w;
        w.start(io.get_executor(), tmp.path());
        w.stop();
        w.stop();  // a second stop is harmless
    }
    io.run();
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".runtime-stall"));
}

}  // namespace
}  // namespace tarnwick::watchdog
