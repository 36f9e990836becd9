// The context fetches against a daemon that fails them: each gives its empty
// value, and only the fetches that say so leave a line in the log.
#include "gui/rewrite/prefetch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "testing/fake_daemon.h"

namespace tarnwick::gui::rewrite {
namespace {

using tarnwick::testing::DaemonReply;
using tarnwick::testing::FakeDaemon;

TEST(ContextFetches, AFailedFetchIsItsEmptyValueAndLogsOnlyWhereItShould) {
    log::Options o;
    o.console = false;
    o.filter = "info,tarnwick_lib::inline=debug";
    ASSERT_TRUE(log::init(o));
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::debug, [&](log::Level l, std::string_view target,
                                                                    std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::inline" && l == log::Level::debug) lines.emplace_back(m);
    });
    FakeDaemon daemon{"tok"};
    for (const char* path : {"/style/notes", "/recent-activity", "/chronicle/recent"})
        daemon.on(path, DaemonReply{500, R"({"error":"store unavailable"})"});
    // A failure that took its time: the record says how long.
    daemon.on("/identity", DaemonReply{500, R"({"error":"store unavailable"})", "application/json", false,
                                       std::chrono::milliseconds(120)});
    // Answered well after the 50 ms the length prior may take.
    daemon.on("/inline-rewrite/length-stats",
              DaemonReply{200, R"({"n":37,"p25":40,"p50":85,"p75":160})", "application/json", false,
                          std::chrono::milliseconds(1000)});
    const auto client = *client::build_client_with_token(daemon.port(), "tok");

    const auto identity = prefetch_identity(client);
    EXPECT_EQ(identity.identity, "");
    EXPECT_GE(identity.elapsed_ms, 120u);
    for (const char* tier : {"learned", "observed", "stated"})
        EXPECT_TRUE(prefetch_style_notes(client, tier).notes.empty());
    const auto activity = prefetch_recent_activity(client);
    EXPECT_FALSE(activity.activity);
    EXPECT_EQ(activity.json_chars, 0u);
    const auto chronicle = prefetch_chronicle(client);
    EXPECT_FALSE(chronicle.section);
    EXPECT_EQ(chronicle.json_chars, 0u);
    EXPECT_EQ(chronicle.section_chars, 0u);
    const auto late = prefetch_length_hint(client, "Chromium");
    EXPECT_FALSE(late.hint);
    EXPECT_EQ(late.sample_count, 0u);
    // A blank application name asks nothing.
    const auto blank = prefetch_length_hint(client, "  ");
    EXPECT_FALSE(blank.hint);
    ASSERT_TRUE(daemon.wait_for("/inline-rewrite/length-stats", 1));
    EXPECT_EQ(daemon.requests_to("/inline-rewrite/length-stats").size(), 1u);

    log::remove_event_observer(id);
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("inline recent activity prefetch failed: ")) << lines[0];
    EXPECT_NE(lines[0].find("store unavailable"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("inline chronicle prefetch failed: ")) << lines[1];
    EXPECT_NE(lines[1].find("store unavailable"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "inline length prior: stats fetch timed out");
}

// The length prior's 50 ms cover the whole call, the proof that the
// listener is the daemon included: a daemon slow to prove itself gives no
// hint and is never asked for the figures, with a proof kept or not.
TEST(ContextFetches, TheLengthPriorsFiftyMillisecondsIncludeTheListenersProof) {
    log::Options o;
    o.console = false;
    o.filter = "info,tarnwick_lib::inline=debug";
    ASSERT_TRUE(log::init(o));
    std::mutex mu;
    std::vector<std::string> lines;
    const auto id = log::add_event_observer(log::Level::debug, [&](log::Level l, std::string_view target,
                                                                    std::string_view m) {
        std::lock_guard lock(mu);
        if (target == "tarnwick_lib::inline" && l == log::Level::debug) lines.emplace_back(m);
    });
    FakeDaemon daemon{"tok"};
    daemon.on("/health", DaemonReply{200, R"({"service":"tarnwick_d","status":"ok","version":"test"})",
                                     "application/json", false, std::chrono::milliseconds(400)});
    daemon.on("/inline-rewrite/length-stats", DaemonReply{200, R"({"n":37,"p25":40,"p50":85,"p75":160})"});
    const auto fresh = *client::build_client_with_token(daemon.port(), "tok");
    const auto kept = [&] {
        auto k = fresh;
        k.keep_proof();
        return k;
    }();
    for (const auto* c : {&fresh, &kept}) {
        const auto r = prefetch_length_hint(*c, "Chromium");
        EXPECT_FALSE(r.hint);
        EXPECT_EQ(r.sample_count, 0u);
    }
    EXPECT_TRUE(daemon.requests_to("/inline-rewrite/length-stats").empty());
    log::remove_event_observer(id);
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>(2, "inline length prior: stats fetch timed out")));
}

}  // namespace
}  // namespace tarnwick::gui::rewrite
