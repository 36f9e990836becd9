#include "daemon/db/attention_items.h"

#include <gtest/gtest.h>

#include "core/settings/identity.h"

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

}  // namespace
}  // namespace tarnwick::db
