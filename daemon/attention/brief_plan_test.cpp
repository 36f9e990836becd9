// Which calendar entries get a preparation brief, how many a pass plans, and
// which briefs are withdrawn, on a real database with the nudge store.
#include "daemon/attention/brief_plan.h"

#include <gtest/gtest.h>

#include "daemon/attention/plan_fixture.h"

namespace tarnwick::attention {
namespace {

using testing::NOW;

TEST(BriefRefusal, TellsMeetingsFromEntriesThatOnlyFillTheCalendar) {
    PlanServices services;
    services.zone_warning = [](std::string_view source, std::optional<std::int64_t>,
                               std::int64_t) -> std::optional<std::string> {
        if (source == "conflict") return "two time zones were seen for this event";
        return std::nullopt;
    };
    const identity::UserIdentity me{{"ann lee"}, {"ann@example.com"}};
    struct Case {
        std::string title;
        std::string participants = "";
        std::string event_kind = "";
        std::string recurrence = "";
        std::string zone_source = "";
        // What the stored events show of the title's cadence; "error" fails
        // the lookup, so a row whose outcome needs it fails too.
        std::string observed = "error";
        std::optional<std::string> want = std::nullopt;
        bool fails = false;
    } cases[] = {
        {.title = "Design review", .participants = "Bo Ek", .zone_source = "conflict",
         .want = "two time zones were seen for this event"},
        {.title = "Standup", .event_kind = "meeting", .recurrence = "daily", .want = "recurs daily"},
        {.title = "Standup", .recurrence = "weekdays", .want = "recurs daily"},
        {.title = "Piano", .event_kind = "personal", .recurrence = "weekly", .want = "recurring personal event"},
        {.title = "Piano", .event_kind = "personal", .observed = "weekly", .want = "recurring personal event"},
        {.title = "Piano", .event_kind = "personal", .observed = "error", .fails = true},
        {.title = "Write", .event_kind = "focus_block", .want = "not a meeting"},
        {.title = "Pay rent", .event_kind = "task_reminder", .want = "not a meeting"},
        // Named a meeting by the extraction: a brief however it looks.
        {.title = "Dentist?", .event_kind = "meeting"},
        {.title = "Dentist?", .want = "tentative solo entry"},
        {.title = "Dentist? ", .participants = "Ann Lee <ann@example.com>, ", .want = "tentative solo entry"},
        {.title = "Planning", .participants = "Bo Ek"},
        {.title = "Lunch with the design team"},
        {.title = "1:1 Bo"},
        {.title = "Budget", .observed = "daily", .want = "recurs daily (observed)"},
        {.title = "LUNCH", .observed = "none", .want = "solo block"},
        {.title = "Budget", .observed = "weekly", .want = "solo block"},
        {.title = "Budget", .recurrence = "monthly", .observed = "none", .want = "solo block"},
        {.title = "Budget", .observed = "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.participants + " / " + c.event_kind + " / " + c.observed);
        MeetingBriefCandidate m;
        m.item_id = "e";
        m.title = c.title;
        m.participants = c.participants;
        m.event_kind = c.event_kind;
        m.recurrence = c.recurrence;
        m.zone_source = c.zone_source;
        m.starts_at = NOW + 300;
        auto r = brief_refusal(m, me, services, [&]() -> Result<ObservedCadence> {
            if (c.observed == "daily") return ObservedCadence::daily;
            if (c.observed == "weekly") return ObservedCadence::weekly;
            if (c.observed == "none") return ObservedCadence::none;
            return fail("cadence lookup failed");
        });
        ASSERT_EQ(r.has_value(), !c.fails) << (r ? "" : r.error().to_string());
        if (r) {
            EXPECT_EQ(*r, c.want);
        }
    }
    // Without the zone rule no event's time can be vouched for.
    MeetingBriefCandidate m;
    m.title = "Planning";
    m.participants = "Bo";
    EXPECT_TRUE(*brief_refusal(m, me, PlanServices{}, [] { return Result<ObservedCadence>(ObservedCadence::none); }));
}

class BriefPlan : public testing::PlanDb {
protected:
    void plan(bool enabled = true) {
        auto r = plan_meeting_briefs(conn, NOW, me, enabled, services);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    static std::string key(const std::string& id, std::int64_t starts) {
        return "meeting_prep:" + id + ":" + std::to_string(starts);
    }
};

TEST_F(BriefPlan, AtMostThreeMeetingsStartingWithinFifteenMinutesGetABrief) {
    event({.id = "lunch", .title = "Lunch", .starts_at = NOW + 200});
    event({.id = "design", .title = "Design review", .starts_at = NOW + 300, .participants = "Bo Ek"});
    event({.id = "budget", .title = "Budget sync", .starts_at = NOW + 400});
    event({.id = "hiring", .title = "Hiring call", .starts_at = NOW + 500});
    event({.id = "roadmap", .title = "Roadmap demo", .starts_at = NOW + 600});
    event({.id = "board", .title = "Board meeting", .starts_at = NOW + 901});
    event({.id = "stale", .title = "Sales call", .starts_at = NOW + 100, .observed_at = NOW - 86400});
    event({.id = "slot", .title = "Office hours", .starts_at = NOW + 150, .evidence = "Appointment Schedule: book"});
    event({.id = "begun", .title = "Ops call", .starts_at = NOW});
    event({.id = "maybe", .title = "Vendor call", .starts_at = NOW + 250, .status = "tentative"});
    plan();
    EXPECT_EQ(stored("meeting_prep"), (std::vector<std::string>{key("design", NOW + 300), key("budget", NOW + 400),
                                                                key("hiring", NOW + 500)}));
    EXPECT_EQ(text("SELECT title || '|' || body || '|' || deep_link || '|' || status || '|' || meta_json || '|' || "
                   "scheduled_for || '|' || created_at FROM nudges WHERE dedupe_key='" + key("design", NOW + 300) + "'"),
              "Before Design review|Observed upcoming item: Design review. Check the source for any changes.|chat|"
              "pending|{\"item_id\":\"design\",\"starts_at\":" + std::to_string(NOW + 300) + "}|" +
                  std::to_string(NOW) + "|" + std::to_string(NOW));

    // The next pass finds those briefed and plans the fourth.
    attempted.clear();
    plan();
    EXPECT_EQ(attempted, std::vector<std::string>{key("roadmap", NOW + 600)});
    EXPECT_EQ(stored("meeting_prep").size(), 4u);
}

TEST_F(BriefPlan, ADeclinedBriefStillCountsAndASecondCopyOfAMeetingGetsNone) {
    event({.id = "a", .title = "Design review", .starts_at = NOW + 300, .participants = "Bo Ek"});
    event({.id = "a-copy", .title = "Updated invitation: Design review", .starts_at = NOW + 300});
    event({.id = "b", .title = "Budget sync", .starts_at = NOW + 400});
    event({.id = "c", .title = "Hiring call", .starts_at = NOW + 500});
    event({.id = "d", .title = "Roadmap demo", .starts_at = NOW + 600});
    decline.insert(key("b", NOW + 400));
    plan();
    EXPECT_EQ(attempted, (std::vector<std::string>{key("a", NOW + 300), key("b", NOW + 400), key("c", NOW + 500)}));
    EXPECT_EQ(stored("meeting_prep"), (std::vector<std::string>{key("a", NOW + 300), key("c", NOW + 500)}));
}

TEST_F(BriefPlan, BriefsWhoseEventMovedOrWentAreWithdrawnAndOffDismissesAllButTests) {
    event({.id = "kept", .title = "Design review", .starts_at = NOW + 3600});
    event({.id = "moved", .title = "Budget sync", .starts_at = NOW + 7200});
    event({.id = "gone", .title = "Hiring call", .starts_at = NOW + 3600, .status = "cancelled"});
    const auto meta = [](const std::string& id, std::int64_t starts, bool test = false) {
        return "{\"item_id\":\"" + id + "\",\"starts_at\":" + std::to_string(starts) + (test ? ",\"test\":true}" : "}");
    };
    nudge("n-kept", "meeting_prep", "ready", meta("kept", NOW + 3600));
    nudge("n-moved", "meeting_prep", "pending", meta("moved", NOW + 3600));
    nudge("n-gone", "commitment_followup", "processing", meta("gone", NOW + 3600));
    nudge("n-past", "commitment_followup", "pending", meta("kept", NOW));
    nudge("n-seen", "meeting_prep", "seen", meta("moved", NOW + 3600));
    nudge("n-test", "meeting_prep", "pending", meta("kept", NOW + 3600, true));
    nudge("n-broken", "meeting_prep", "pending", "not json");
    plan();
    struct Want {
        const char* id;
        const char* status;
    } after_on[] = {{"n-kept", "ready"},     {"n-moved", "dismissed"}, {"n-gone", "dismissed"}, {"n-past", "dismissed"},
                    {"n-seen", "seen"},      {"n-test", "pending"},    {"n-broken", "dismissed"}};
    for (const auto& w : after_on) EXPECT_EQ(status_of(w.id), w.status) << w.id;

    // Briefs switched off: the standing brief goes too, the test brief stays,
    // and nothing new is planned.
    event({.id = "soon", .title = "Roadmap demo", .starts_at = NOW + 300});
    plan(false);
    EXPECT_EQ(status_of("n-kept"), "dismissed");
    EXPECT_EQ(status_of("n-test"), "pending");
    EXPECT_TRUE(attempted.empty());
}

TEST_F(BriefPlan, DoubtfulZonesRecurringAndSoloEntriesAreSkipped) {
    event({.id = "zone", .title = "Design review", .starts_at = NOW + 300, .participants = "Bo", .zone_source = "conflict"});
    event({.id = "daily", .title = "Standup", .starts_at = NOW + 310, .event_kind = "meeting", .recurrence = "daily"});
    // A personal entry with the same title a week earlier recurs.
    event({.id = "piano-before", .title = "Piano lesson", .starts_at = NOW + 320 - 7 * 86400,
           .event_kind = "personal"});
    event({.id = "piano", .title = "Piano lesson", .starts_at = NOW + 320, .event_kind = "personal"});
    event({.id = "gym", .title = "Gym", .starts_at = NOW + 330});
    plan();
    EXPECT_TRUE(attempted.empty());
}

}  // namespace
}  // namespace tarnwick::attention
