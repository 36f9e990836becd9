#include "daemon/db/timetrack_email.h"

#include <gtest/gtest.h>

namespace tarnwick::timetrack {
namespace {

TEST(EmailSeconds, AddsTheRowsOfTheEmailCategory) {
    EXPECT_EQ(email_seconds({}), 0.0);
    EXPECT_EQ(email_seconds({{"chrome", "mail.google.com", 120.5}, {"outlook", "", 60}, {"code", "", 999}}), 180.5);
}

}  // namespace
}  // namespace tarnwick::timetrack
