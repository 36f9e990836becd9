// Delivery windows, the stale-ready sweep, what the desktop program reads and
// the delivery record, on a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/db/pool.h"
#include "daemon/nudges/delivery.h"
#include "daemon/nudges/local_time.h"
#include "daemon/nudges/nudges_fixture.h"

namespace tarnwick::nudges {
namespace {

using testing::TestDb;
using testing::ZoneGuard;

// 2027-01-15 00:00:00 UTC, a Friday.
constexpr std::int64_t DAY = 1799971200;
constexpr std::int64_t H = 3600;

TEST(DeliveryWindow, EachKindHasItsDeadline) {
    ZoneGuard utc("UTC");
    const nlohmann::json none = nlohmann::json::object();
    struct Case {
        const char* kind;
        std::int64_t scheduled, now;
        bool open;
    } cases[] = {
        {"morning_brief", DAY + 7 * H, DAY + 12 * H, true},       // until noon
        {"morning_brief", DAY + 7 * H, DAY + 12 * H + 1, false},
        {"morning_brief", DAY + 11 * H, DAY + 14 * H, true},      // three hours beat noon
        {"morning_brief", DAY + 11 * H, DAY + 14 * H + 1, false},
        {"morning_brief", DAY + 22 * H + 1800, DAY + 24 * H - 1, true},  // end of day caps it
        {"morning_brief", DAY + 22 * H + 1800, DAY + 24 * H, false},
        {"evening_wrap", DAY + 18 * H, DAY + 24 * H - 1, true},
        {"evening_wrap", DAY + 18 * H, DAY + 24 * H, false},
        {"meeting_prep", DAY, DAY + 43200, true},
        {"meeting_prep", DAY, DAY + 43201, false},
        {"meeting_prep", DAY, DAY - 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_delivery_window(c.kind, c.scheduled, none, c.now), c.open) << c.kind << " " << c.now - DAY;
    // A test nudge is always open; only JSON true marks one.
    EXPECT_TRUE(in_delivery_window("meeting_prep", DAY, nlohmann::json{{"test", true}}, DAY - 100));
    EXPECT_FALSE(in_delivery_window("meeting_prep", DAY, nlohmann::json{{"test", 1}}, DAY - 100));
}

TEST(DeliveryWindow, LocalTimeAcrossClockChanges) {
    ZoneGuard zone("Europe/Stockholm");
    // 2027-03-28: clocks go from 02:00 to 03:00 local.
    const LocalDate spring{2027, 3, 28};
    EXPECT_FALSE(local_instant(spring, 2, 30));
    EXPECT_EQ(local_timestamp(spring, 2, 30), 0);
    ASSERT_TRUE(local_hour_timestamp(spring, 2));
    EXPECT_EQ(local_hour(*local_hour_timestamp(spring, 2)), 3);
    // 2027-10-31: 02:30 happens twice; the earlier instant is taken, and a
    // daily beat at that time is due at once.
    const LocalDate autumn{2027, 10, 31};
    auto first = local_instant(autumn, 2, 30);
    ASSERT_TRUE(first);
    EXPECT_EQ(local_hour(*first + 3600), 2);
    EXPECT_FALSE(local_instant_unique(autumn, 2, 30));
}

TEST(StaleSweep, RevalidatesBriefsThenDismissesOldReadyRows) {
    ZoneGuard utc("UTC");
    TestDb t;
    const std::int64_t now = DAY + 9 * H;
    // A brief whose recorded work can no longer be confirmed, inside its window.
    t.put("brief", "morning_brief", "ready", DAY + 8 * H, R"({"work_versions":[{"id":"w1","v":1}],"x":1})", now - 60);
    // The same after two retries: skipped.
    t.put("brief3", "morning_brief", "ready", DAY + 8 * H, R"({"work_versions":[1],"state_retries":2})", now - 60);
    // Retries stored as text count as none.
    t.put("brieftext", "morning_brief", "ready", DAY + 8 * H, R"({"work_versions":[1],"state_retries":"1"})", now - 60);
    // An evening wrap of yesterday: out of its window, skipped whatever its retries.
    t.put("wrap", "evening_wrap", "ready", DAY - 6 * H, "{}", now - 60);
    // A meeting brief that changed is skipped at once.
    t.put("prep", "meeting_prep", "ready", now - 60, R"({"event_versions":[1]})", now - 60);
    // Current rows stay; a test row stays through re-validation but ages out.
    t.put("fine", "scheduled_rule", "ready", now - 60, "{}", now - 60);
    t.put("test-old", "scheduled_rule", "ready", now - 60, R"({"test":true})", now - 43201);
    t.put("test-edge", "scheduled_rule", "ready", now - 60, R"({"test":true})", now - 43200);
    // Without sent_at the scheduled time decides.
    t.put("unsent", "scheduled_rule", "ready", now - 43201, R"({"test":true})");
    t.put("pending", "morning_brief", "pending", DAY, R"({"work_versions":[1]})");
    const Services none;
    auto changed = t.db->write([&](db::Connection& c) { return sweep_stale_ready(none, c, [=] { return now; }); });
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    EXPECT_EQ(*changed, 7);
    auto brief = t.row("brief");
    EXPECT_EQ(brief.status, "pending");
    EXPECT_EQ(brief.title, "");
    EXPECT_FALSE(brief.sent_at);
    EXPECT_EQ(brief.meta_json, R"({"x":1,"state_retries":1})");
    EXPECT_EQ(t.row("brief3").status, "skipped");
    EXPECT_NE(t.row("brief3").meta_json.find("state_or_delivery_window_changed"), std::string::npos);
    EXPECT_EQ(t.row("brieftext").status, "pending");
    EXPECT_EQ(t.row("wrap").status, "skipped");
    EXPECT_EQ(t.row("prep").status, "skipped");
    EXPECT_EQ(t.row("fine").status, "ready");
    EXPECT_EQ(t.row("test-old").status, "dismissed");
    EXPECT_EQ(t.row("test-old").dismissed_at, now);
    EXPECT_NE(t.row("test-old").meta_json.find("stale_undelivered"), std::string::npos);
    EXPECT_EQ(t.row("test-edge").status, "ready");
    EXPECT_EQ(t.row("unsent").status, "dismissed");
    EXPECT_EQ(t.row("pending").status, "pending");

    // A row whose metadata is not JSON stops the sweep with an error.
    t.put("broken", "scheduled_rule", "ready", now, "{oops", now);
    EXPECT_FALSE(t.db->write([&](db::Connection& c) { return sweep_stale_ready(none, c, [=] { return now; }); })
                     .has_value());
}

TEST(StaleSweep, AConfirmingAttentionCheckKeepsBriefsReady) {
    ZoneGuard utc("UTC");
    TestDb t;
    const std::int64_t now = DAY + 9 * H;
    t.put("brief", "morning_brief", "ready", DAY + 8 * H, R"({"work_versions":[1]})", now - 60);
    Services s;
    int asked = 0;
    s.item_versions_current = [&](db::Connection&, const nlohmann::json& meta, std::int64_t) -> Result<bool> {
        ++asked;
        return meta.contains("work_versions");
    };
    EXPECT_EQ(*t.db->write([&](db::Connection& c) { return sweep_stale_ready(s, c, [=] { return now; }); }), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(t.row("brief").status, "ready");
}

class Delivery : public ::testing::Test {
protected:
    ZoneGuard utc{"UTC"};
    TestDb t;
    Services s;
    std::int64_t now = DAY + 9 * H;
    Result<bool> deliver(const std::string& id, std::optional<std::string> text = std::nullopt) {
        return t.db->write([&](db::Connection& c) { return record_delivery(s, c, id, text, [this] { return now; }); });
    }
};

TEST_F(Delivery, MarksSeenOnceStoresTheDeliveryAndCopiesItIntoTheChat) {
    t.put("n", "morning_brief", "ready", DAY + 8 * H, R"({"source_snapshot_ids":["s2",3,"s1"]})", now - 10);
    t.exec("UPDATE nudges SET body = '  brief body  ' WHERE nudge_id = 'n'");
    auto first = deliver("n");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*deliver("n"));
    EXPECT_FALSE(*deliver("n", "again"));
    auto row = t.row("n");
    EXPECT_EQ(row.status, "seen");
    EXPECT_EQ(row.seen_at, now);
    auto meta = nlohmann::json::parse(row.meta_json);
    EXPECT_EQ(meta["delivery"], nlohmann::json::parse(R"({"at":)" + std::to_string(now) +
                                                      R"(,"fidelity":"stored_copy","source_snapshot_ids":["s1","s2"],)"
                                                      R"("text":"brief body","thread_id":"nudge-n"})"));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM chat_turns"), 1);
    EXPECT_EQ(t.text("SELECT content FROM chat_turns"),
              "Nudge kind: morning_brief\nTitle: T\nSource snapshot IDs: [\"s1\",\"s2\"]\n\nbrief body");
    EXPECT_EQ(t.text("SELECT thread_id || '|' || role || '|' || origin FROM chat_turns"), "nudge-n|assistant|nudge");
}

TEST_F(Delivery, ConcurrentReportsClaimOnce) {
    for (int i = 0; i < 10; ++i) t.put("n" + std::to_string(i), "scheduled_rule", "ready", now - 5, "{}", now - 5);
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 6; ++k)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto r = deliver("n" + std::to_string(i), "shown text");
                ASSERT_TRUE(r.has_value()) << r.error().to_string();
                if (*r) ++claims;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(claims.load(), 10);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM chat_turns"), 10);
}

TEST_F(Delivery, RefusesBadTextUnknownIdsAndStaleRows) {
    t.put("n", "scheduled_rule", "ready", now - 5, "{}", now - 5);
    for (std::string bad : {std::string(" \n "), std::string(65537, 'x')}) {
        auto r = deliver("n", bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), kDeliveryTextError);
    }
    EXPECT_FALSE(deliver("unknown", std::string(" ")).has_value());  // the text is checked first
    EXPECT_TRUE(*deliver("n", std::string(65536, 'x')));
    EXPECT_FALSE(*deliver("unknown"));
    // Out of its window: not shown, nothing written.
    t.put("old", "scheduled_rule", "ready", now - 43201, "{}", now - 43201);
    EXPECT_FALSE(*deliver("old"));
    EXPECT_EQ(t.row("old").status, "ready");
    // Blank body: the title is the delivered text.
    t.put("titled", "scheduled_rule", "ready", now - 5, "{}", now - 5);
    t.exec("UPDATE nudges SET body = '  ' WHERE nudge_id = 'titled'");
    EXPECT_TRUE(*deliver("titled"));
    EXPECT_NE(t.row("titled").meta_json.find(R"("text":"T")"), std::string::npos);
}

TEST_F(Delivery, MeetingAndPromiseNudgesNeedTheirSourcesStill) {
    t.exec("INSERT INTO snapshots (snapshot_id, captured_at, last_seen_at, app, window_title, content) "
           "VALUES ('s1', 1, 1, 'a', 'w', 'c')");
    auto item = [&](const char* id, std::int64_t starts, const char* status, const char* evidence,
                    const char* participants) {
        t.exec("INSERT INTO attention_items (item_id, kind, title, participants, summary, evidence, starts_at, status, "
               "source_snapshot_id, observed_at, updated_at) VALUES ('" + std::string(id) + "', 'event', 't', '" +
               participants + "', 's', '" + evidence + "', " + std::to_string(starts) + ", '" + status +
               "', 's1', 1, 1)");
    };
    item("future", now + 3600, "active", "x", "Ann");
    item("started", now, "active", "x", "Ann");
    item("moved", now + 7200, "active", "x", "Ann");
    item("open-slot", now + 3600, "active", "Appointment schedule: book", " ");
    auto meta = [](const char* item_id, std::int64_t starts) {
        return nlohmann::json{{"item_id", item_id}, {"starts_at", starts}}.dump();
    };
    t.put("ok", "meeting_prep", "ready", now - 5, meta("future", now + 3600), now - 5);
    t.put("started", "meeting_prep", "ready", now - 5, meta("started", now), now - 5);
    t.put("moved", "meeting_prep", "ready", now - 5, meta("moved", now + 3600), now - 5);
    t.put("slot", "commitment_followup", "ready", now - 5, meta("open-slot", now + 3600), now - 5);
    t.put("gone", "meeting_prep", "ready", now - 5, meta("nothing", now + 3600), now - 5);
    // A promise follow-up needs expires_at, the open loop at its revision and
    // an undone to-do.
    t.exec("INSERT INTO todos (text, done, created_at) VALUES ('x', 0, 1)");
    t.exec("INSERT INTO open_loops (loop_id, summary, first_seen_at, last_seen_at, promise_json, todo_id, "
           "evidence_snapshot_ids) VALUES ('L', 's', 1, 1, '{\"revision\":3}', 1, '[\"s9\"]')");
    t.put("promise", "promise_followup", "ready", now - 5,
          R"({"loop_id":"L","revision":3,"expires_at":)" + std::to_string(now + 100) + "}", now - 5);
    t.put("promise-noexp", "promise_followup", "ready", now - 5, R"({"loop_id":"L","revision":3})", now - 5);
    t.put("promise-rev", "promise_followup", "ready", now - 5,
          R"({"loop_id":"L","revision":2,"expires_at":)" + std::to_string(now + 100) + "}", now - 5);

    auto unseen = *t.db->write([&](db::Connection& c) { return ready_unseen_nudges(s, c, now); });
    std::vector<std::string> ids;
    for (const auto& r : unseen) ids.push_back(r.nudge_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"ok", "promise"}));

    for (const char* id : {"started", "moved", "slot", "gone", "promise-noexp", "promise-rev"})
        EXPECT_FALSE(*deliver(id)) << id;
    EXPECT_TRUE(*deliver("ok"));
    EXPECT_TRUE(*deliver("promise"));
    auto m = nlohmann::json::parse(t.row("ok").meta_json);
    EXPECT_EQ(m["delivery"]["source_snapshot_ids"], nlohmann::json::array({"s1"}));
    m = nlohmann::json::parse(t.row("promise").meta_json);
    EXPECT_EQ(m["delivery"]["source_snapshot_ids"], nlohmann::json::array({"s9"}));
}

TEST_F(Delivery, AFailingWorkMarkRollsTheWholeDeliveryBack) {
    t.put("n", "scheduled_rule", "ready", now - 5, "{}", now - 5);
    s.mark_shown = [](db::Connection&, const nlohmann::json&, std::string_view, std::int64_t) -> Result<void> {
        return fail("disk full");
    };
    EXPECT_FALSE(deliver("n").has_value());
    EXPECT_EQ(t.row("n").status, "ready");
    EXPECT_EQ(t.row("n").meta_json, "{}");
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM chat_turns"), 0);
}

TEST_F(Delivery, ListsAndFollowUpContext) {
    t.put("a", "scheduled_rule", "ready", now - 5, "{}", now - 5);
    t.put("b", "scheduled_rule", "seen", now - 4, "{}", now - 4);
    t.put("c", "scheduled_rule", "dismissed", now - 3, "{}", now - 3);
    t.put("d", "scheduled_rule", "pending", now - 2);
    auto list = *t.db->write([](db::Connection& c) { return list_nudges(c, false, 30); });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].nudge_id, "b");
    EXPECT_EQ((*t.db->write([](db::Connection& c) { return list_nudges(c, true, 30); })).size(), 3u);
    EXPECT_EQ((*t.db->write([](db::Connection& c) { return list_nudges(c, true, 1); })).size(), 1u);

    NudgeRow row;
    row.kind = "promise_followup";
    auto ctx = [&](const std::string& meta) {
        row.meta_json = meta;
        return t.db->write([&](db::Connection& c) { return followup_context(s, c, row, now); });
    };
    EXPECT_EQ(ctx(R"({"reason":"executive_work","expires_at":)" + std::to_string(now) + "}").error().message(),
              "work changed or expired");
    EXPECT_EQ(ctx(R"({"reason":"executive_work","expires_at":")" + std::to_string(now + 9) + "\"}").error().message(),
              "work changed or expired");
    EXPECT_EQ(*ctx(R"({"reason":"executive_work","expires_at":)" + std::to_string(now + 9) + "}"), "null");
    EXPECT_EQ(*ctx(R"({"reason":"executive_work","expires_at":)" + std::to_string(now + 9) + R"(,"executive_packet":{"a":1}})"),
              R"({"a":1})");
    s.open_promise_todo_json = [](db::Connection&, std::string_view loop, std::int64_t rev)
        -> Result<std::optional<std::string>> {
        if (loop == "L" && rev == 3) return std::optional<std::string>("[{\"loop_id\":\"L\"}]");
        return std::optional<std::string>{};
    };
    EXPECT_EQ(*ctx(R"({"loop_id":"L","revision":3,"expires_at":)" + std::to_string(now + 9) + "}"),
              "[{\"loop_id\":\"L\"}]");
    for (std::string bad : {R"({"loop_id":"L","revision":"3","expires_at":)" + std::to_string(now + 9) + "}",
                            R"({"loop_id":"L","revision":4,"expires_at":)" + std::to_string(now + 9) + "}",
                            std::string(R"({"loop_id":"L","revision":3})")})
        EXPECT_EQ(ctx(bad).error().message(), "promise is no longer due or its review changed") << bad;
}

}  // namespace
}  // namespace tarnwick::nudges
