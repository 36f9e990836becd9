#include "daemon/db/attention_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/identity.h"
#include "daemon/db/store_fixture.h"

namespace tarnwick::db {
namespace {

// The three tests of one occurrence, in order: similar titles, a shared
// participant other than the user, a shared significant title word.
TEST(SameEvent, TitlesParticipantsAndWords) {
    identity::UserIdentity me;
    me.names = {"ann lee"};  // as the identity file is read: lower case
    me.emails = {"ann@example.com"};
    const struct {
        const char *title_a, *people_a, *title_b, *people_b;
        bool same;
    } cases[] = {
        {"Cancelled event: Budget review", "", "Budget review", "", true},
        {"Q3 planning with finance", "", "Finance sync", "", true},
        {"Weekly sync", "Bo Berg", "Team sync", "Cy Dahl", false},
        // The user's own item is dropped before the comparison.
        {"Weekly sync", "Finance team, Ann Lee", "Team sync", "finance team", true},
        {"Weekly sync", "Ann Lee", "Team sync", "ann lee, ann@example.com", false},
        // Containment needs four characters on the shorter side; equal
        // texts match whatever their length.
        {"Weekly sync", "HR", "Team sync", "HR department", false},
        {"Weekly sync", "HR", "Team sync", "hr", true},
        {"Weekly sync", " Mira ", "Team sync", "Mira Holt (Acme)", true},
        {"Weekly sync", ",, ,", "Team sync", ",", false},
        {"Design", "", "Design review", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_same_event(c.title_a, c.people_a, c.title_b, c.people_b, me), c.same)
            << c.title_a << " [" << c.people_a << "] / " << c.title_b << " [" << c.people_b << "]";
    EXPECT_FALSE(title_similarity("Design", "Design review"));
}


class AttentionReads : public testing::StoreFixture {};

// Around a `now` of 1,000,000: from a day before to a week after.
TEST_F(AttentionReads, TheDatedEventsAroundNowComeByStartWithTheirSnapshot) {
    write_sql(
        "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) VALUES "
        "('cal', 'Budget review 10:00', 'Thunderbird', 'Calendar', NULL, 1, 1), "
        "('web', 'Design sync with Bo', 'Firefox', 'Calendar', 'https://cal.example.org/', 1, 1);"
        "INSERT INTO attention_items(item_id, kind, title, participants, summary, evidence, starts_at, ends_at, "
        "status, source_snapshot_id, observed_at, updated_at) VALUES "
        "('budget', 'event', 'Budget review', 'Ann', '', 'Budget review', 1000000 + 3600, 1000000 + 7200, 'active', "
        "'cal', 999000, 999000), "
        "('design', 'event', 'Design sync', 'Bo', '', 'Design sync', 1000000 - 3600, NULL, 'tentative', 'web', 999000, "
        "999000), "
        "('past', 'event', 'Old review', 'Ann', '', 'x', 1000000 - 86401, NULL, 'active', 'cal', 900000, 900000), "
        "('far', 'event', 'Far review', 'Ann', '', 'x', 1000000 + 604801, NULL, 'active', 'cal', 999000, 999000), "
        "('later', 'event', 'Seen later', 'Ann', '', 'x', 1000000, NULL, 'active', 'cal', 1000001, 1000001), "
        "('gone', 'event', 'Cancelled review', 'Ann', '', 'x', 1000000, NULL, 'cancelled', 'cal', 999000, 999000), "
        "('mail', 'email', 'Budget mail', 'Ann', '', 'x', 1000000, NULL, 'active', 'cal', 999000, 999000);");
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {{"", {"design", "budget"}}, {"BO", {"design"}}, {"ann", {"budget"}}, {"nobody", {}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto events = read([&](Connection& c) { return scheduled_events_around(c, 1000000, k.query); });
        ASSERT_TRUE(events.has_value()) << events.error().to_string();
        std::vector<std::string> ids;
        for (const auto& e : *events) ids.push_back(e.item_id);
        EXPECT_EQ(ids, k.ids);
    }
    auto events = read([](Connection& c) { return scheduled_events_around(c, 1000000, ""); });
    ASSERT_TRUE(events.has_value() && events->size() == 2u);
    const auto& design = events->front();
    EXPECT_EQ(design.status, "tentative");
    EXPECT_EQ(design.ends_at, std::nullopt);
    EXPECT_EQ(design.source_content, "Design sync with Bo");
    EXPECT_EQ(design.source_app, "Firefox");
    EXPECT_EQ(design.source_url, std::optional<std::string>("https://cal.example.org/"));
    const auto& budget = events->back();
    EXPECT_EQ(budget.starts_at, 1003600);
    EXPECT_EQ(budget.ends_at, std::optional<std::int64_t>(1007200));
    EXPECT_EQ(budget.evidence, "Budget review");
    EXPECT_EQ(budget.source_url, std::nullopt);
}


TEST_F(AttentionReads, AMonthsFlagsLeaveOutThisProgramsOwnWindows) {
    write_sql(
        "INSERT INTO snapshots(snapshot_id, content, app, window_title, captured_at, last_seen_at) VALUES "
        "('doc', 'plan', 'gedit', 'plan.txt', 1, 1), ('own', 'chat', 'Tarnwick', 'Chat', 1, 1);"
        "INSERT INTO salient_flags(kind, text, snapshot_id, period_key, created_at) VALUES "
        "('DECISION', 'Ship on Friday', 'doc', '2026-12-03T10', 1), "
        "('ARTIFACT', 'plan.txt', 'doc', '2026-12-01T09', 1), "
        "('PIVOT', 'Said in the chat', 'own', '2026-12-02T09', 1), "
        "('PIVOT', 'From a snapshot since removed', 'gone', '2026-12-03T10', 1), "
        "('COMMITMENT', 'Send the deck', 'doc', '2026-12-04T09', 1), "
        "('DECISION', 'Next month', 'doc', '2027-01-01T09', 1), "
        "('DECISION', 'Month before', 'doc', '2026-11-30T23', 1);");
    auto flags = read([](Connection& c) { return month_salient_flags(c, "2026-12"); });
    ASSERT_TRUE(flags.has_value()) << flags.error().to_string();
    EXPECT_EQ(*flags, (std::vector<SalientFlag>{{"ARTIFACT", "plan.txt", "2026-12-01T09"},
                                                {"DECISION", "Ship on Friday", "2026-12-03T10"},
                                                {"PIVOT", "From a snapshot since removed", "2026-12-03T10"}}));
}


// Around a `now` of 1,000,000, with a promise made from one item.
TEST_F(AttentionReads, TheReportListsTheRecentItemsWithThePromisesStateOrThoseThatMatch) {
    write_sql(
        "INSERT INTO snapshots(snapshot_id, content, app, window_title, url, captured_at, last_seen_at) VALUES "
        "('cal', 'week', 'Thunderbird', 'Calendar', NULL, 1, 1), "
        "('web', 'mail', 'Firefox', 'Mail', 'https://mail.example.org/', 1, 1);"
        "INSERT INTO attention_items(item_id, kind, title, participants, summary, evidence, starts_at, ends_at, "
        "status, source_snapshot_id, observed_at, updated_at) VALUES "
        "('soon', 'event', 'Budget review', 'Ann', '', 'e', 1000000 + 7200, NULL, 'active', 'cal', 990000, 990000), "
        "('sooner', 'event', 'Design sync', 'Bo', '', 'e', 1000000 + 3600, NULL, 'active', 'cal', 990000, 990000), "
        "('undated', 'event', 'Coffee', 'Cy', '', 'e', NULL, NULL, 'active', 'cal', 1000000 - 100, 1), "
        "('stale', 'event', 'Old coffee', 'Cy', '', 'e', NULL, NULL, 'active', 'cal', 1000000 - 172800, 1), "
        "('mail', 'email', 'Invoice', 'Di', 'Pay the invoice', 'e', NULL, NULL, 'active', 'web', 1000000 - 50, 1), "
        "('deck', 'commitment', 'Send the deck', 'Ann', '', 'e', NULL, NULL, 'active', 'web', 1000000 - 10, 1), "
        "('old', 'email', 'Old invoice', 'Di', '', 'e', NULL, NULL, 'active', 'web', 1000000 - 1209600, 1);"
        "INSERT INTO open_loops(loop_id, summary, status, first_seen_at, last_seen_at, dedupe_key, promise_json) VALUES "
        "('p', 'Send the deck', 'dismissed', 1, 1, 'p', '{\"attention_id\":\"deck\"}');");
    struct Case {
        const char* filter;
        std::int64_t limit;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"", 30, {"sooner", "soon", "deck", "mail", "undated"}},
        {"", 2, {"sooner", "soon"}},
        {"INVOICE", 30, {"mail", "old"}},  // a filter reaches every item, whatever its age
        {"pay the", 30, {"mail"}},         // the summary too
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.filter);
        auto items = read([&](Connection& c) { return reported_attention_items(c, k.filter, 1000000, k.limit); });
        ASSERT_TRUE(items.has_value()) << items.error().to_string();
        std::vector<std::string> ids;
        for (const auto& a : *items) ids.push_back(a.item_id);
        EXPECT_EQ(ids, k.ids);
    }
    auto items = read([](Connection& c) { return reported_attention_items(c, "deck", 1000000, 30); });
    ASSERT_TRUE(items.has_value() && items->size() == 1u);
    EXPECT_EQ(items->front().status, "cancelled");  // the user dismissed the promise made from it
    EXPECT_EQ(items->front().source_app, "Firefox");
    EXPECT_EQ(items->front().source_url, std::optional<std::string>("https://mail.example.org/"));
}

}  // namespace
}  // namespace tarnwick::db
