// The live-replies record: what enters and leaves it, the version steps, the
// announcements to the pages and the command's answer.
#include "gui/chat/live_replies.h"

#include <gtest/gtest.h>

#include <thread>

#include "gui/handlers/test_host.h"

namespace tarnwick::gui::chat {
namespace {

using handlers::test::RecordingHost;

std::vector<nlohmann::json> live_announcements(RecordingHost& host) {
    std::lock_guard l(host.m);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : host.events)
        if (event == "tarnwick:chat-live") out.push_back(payload);
    return out;
}

nlohmann::json live_command(const CommandTable& table) {
    auto r = handlers::test::call(table, "chat_live_replies", nlohmann::json::object());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nlohmann::json();
}

TEST(LiveReplies, EntriesVersionsAndAnnouncements) {
    RecordingHost host;
    auto live = std::make_shared<LiveReplies>(&host);
    CommandTable table;
    register_live_reply_commands(table, live);

    // Nothing in flight yet: version 0, an empty array; asking changes nothing.
    const nlohmann::json empty{{"version", 0}, {"replies", nlohmann::json::array()}};
    EXPECT_EQ(live_command(table), empty);
    EXPECT_EQ(live_command(table), empty);

    // Turns without both ids are never entered and announce nothing.
    for (auto [t, g] : {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, "g"},
                        {"", "g"},
                        {"t", ""},
                        {"t", std::nullopt}}) {
        auto guard = live->enter(t, g);
        EXPECT_FALSE(guard.holds_entry());
    }
    EXPECT_TRUE(live_announcements(host).empty());
    EXPECT_EQ(live->snapshot().version, 0u);

    // Two turns of one thread and generation make two entries; another turn
    // stays in its place when they leave.
    auto a1 = live->enter("t1", "g1");
    auto b = live->enter("t2", "g2");
    auto a2 = live->enter("t1", "g1");
    EXPECT_EQ(live_command(table),
              (nlohmann::json{{"version", 3},
                              {"replies", {{{"threadId", "t1"}, {"generationId", "g1"}},
                                           {{"threadId", "t2"}, {"generationId", "g2"}},
                                           {{"threadId", "t1"}, {"generationId", "g1"}}}}}));
    a1.release();  // removes both t1 entries, one version step
    const nlohmann::json after{{"version", 4}, {"replies", {{{"threadId", "t2"}, {"generationId", "g2"}}}}};
    EXPECT_EQ(live_command(table), after);
    a2.release();  // nothing left to remove: same version, still announced
    EXPECT_EQ(live_command(table), after);
    a2.release();  // a second release of one guard does nothing

    auto seen = live_announcements(host);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2]["version"], 3);
    EXPECT_EQ(seen[3], after);
    EXPECT_EQ(seen[4], after);

    // A guard that goes out of scope (a turn that failed or was dropped)
    // releases its entry too.
    { auto moved = std::move(b); }
    EXPECT_EQ(live_command(table), (nlohmann::json{{"version", 5}, {"replies", nlohmann::json::array()}}));
    EXPECT_EQ(live_announcements(host).size(), 6u);
}

TEST(LiveReplies, ConcurrentTurnsLeaveAConsistentRecord) {
    auto live = std::make_shared<LiveReplies>(nullptr);
    std::vector<std::thread> turns;
    for (int i = 0; i < 8; ++i)
        turns.emplace_back([live, i] {
            for (int k = 0; k < 200; ++k) {
                auto g = live->enter("t" + std::to_string(i), "g" + std::to_string(k));
                auto s = live->snapshot();
                EXPECT_FALSE(s.replies.empty());
            }
        });
    for (auto& t : turns) t.join();
    auto s = live->snapshot();
    EXPECT_TRUE(s.replies.empty());
    EXPECT_EQ(s.version, 8u * 200u * 2u);
}

}  // namespace
}  // namespace tarnwick::gui::chat
