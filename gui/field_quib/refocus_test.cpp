#include "gui/field_quib/refocus.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::gui::field_quib {
namespace {

using namespace std::chrono_literals;

// The focused process at each look (the last repeats), when a second tap
// comes (after that many looks; -1: never): the outcome and the looks taken.
TEST(QuibRefocus, WaitsForTheFieldsProcessUnlessSupersededOrOutOfLooks) {
    struct Case {
        const char* what;
        std::int32_t pid;
        std::vector<std::int32_t> focused;
        int superseded_after;
        Refocus outcome;
        int looks;
    } cases[] = {
        {"focused at once", 42, {42}, -1, Refocus::Refocused, 1},
        {"focused at the third look", 42, {7, 0, 42}, -1, Refocus::Refocused, 3},
        {"never focused", 42, {7}, -1, Refocus::NotRefocused, 5},
        {"no process to wait for", 0, {0}, -1, Refocus::NotRefocused, 5},
        {"superseded before the first look", 42, {42}, 0, Refocus::Superseded, 0},
        {"superseded while waiting", 42, {7}, 2, Refocus::Superseded, 2},
    };
    for (const auto& c : cases) {
        int looks = 0;
        const auto focused = [&] {
            const auto i = std::min<std::size_t>(looks++, c.focused.size() - 1);
            return c.focused[i];
        };
        const auto superseded = [&] { return c.superseded_after >= 0 && looks >= c.superseded_after; };
        EXPECT_EQ(wait_for_refocus(focused, c.pid, superseded, std::stop_token(), {5, 1ms}), c.outcome) << c.what;
        EXPECT_EQ(looks, c.looks) << c.what;
    }
}

TEST(QuibRefocus, AStopEndsTheWait) {
    std::stop_source stop;
    int looks = 0;
    const auto focused = [&] {
        ++looks;
        stop.request_stop();
        return 7;
    };
    EXPECT_EQ(wait_for_refocus(focused, 42, [] { return false; }, stop.get_token(), {30, 10s}), Refocus::NotRefocused);
    EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace tarnwick::gui::field_quib
