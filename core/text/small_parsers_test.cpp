#include "core/text/small_parsers.h"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(ClockTime, ReadsHoursAndMinutesOrFallsBack) {
    using P = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(parse_clock_time(" 7:05 ", 8), (P{7, 5}));
    EXPECT_EQ(parse_clock_time("+9:+30", 8), (P{9, 30}));
    for (const char* bad : {"24:00", "09", "9:30:00", ":30", "9:-1", "9: 30", "x:10", "99999999999:1"})
        EXPECT_EQ(parse_clock_time(bad, 8), (P{8, 45})) << bad;
    EXPECT_EQ(parse_clock_time("", 16), (P{16, 45}));
}

TEST(NameShape, FullNamesOnly) {
    for (const char* yes : {"Ocean Drive", "River van Stone", "Émeraude Ville"}) EXPECT_TRUE(recipient_name_tokens(yes)) << yes;
    for (const char* no : {"ocean drive", "Ocean", "Ocean A. B. C. Drive", "Team 42 Ops", "Ocean | Drive", "Ann Berg:"})
        EXPECT_FALSE(recipient_name_tokens(no)) << no;
}

}  // namespace
}  // namespace tarnwick::text
