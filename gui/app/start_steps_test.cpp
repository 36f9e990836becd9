#include "gui/app/start_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::gui {
namespace {

std::vector<StartStep> program_steps() {
    auto s = start_steps();
    return {s.begin(), s.end()};
}

std::size_t index_of(const std::vector<StartStep>& steps, const std::string& name) {
    auto it = std::find_if(steps.begin(), steps.end(), [&](const StartStep& s) { return name == s.name; });
    EXPECT_NE(it, steps.end()) << name;
    return static_cast<std::size_t>(it - steps.begin());
}

// The program's own order holds, every part a step needs is made by one,
// and a step moved before what it needs stops the start with both named.
TEST(StartSteps, TheProgramsOrderHoldsAndAMovedStepIsRefused) {
    const auto steps = program_steps();
    EXPECT_EQ(start_order_fault(steps), std::nullopt);
    std::uint32_t made = 0, needed = 0;
    for (const auto& s : steps) {
        EXPECT_NE(s.run, nullptr) << s.name;
        EXPECT_EQ(made & s.makes, 0u) << s.name << " makes a part an earlier step made";
        made |= s.makes;
        needed |= s.needs;
    }
    EXPECT_EQ(needed & ~made, 0u);

    // The quib's loop before the dictation it watches.
    auto moved = steps;
    const auto quib = moved[index_of(moved, "start_field_quib_tracking")];
    moved.erase(moved.begin() + static_cast<std::ptrdiff_t>(index_of(moved, "start_field_quib_tracking")));
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(index_of(moved, "wire_dictation")), quib);
    EXPECT_EQ(start_order_fault(moved), "start_field_quib_tracking needs dictation, which no earlier step makes");

    // The windows before the page commands and the companion.
    auto early = steps;
    const auto windows = early[index_of(early, "create_windows")];
    early.erase(early.begin() + static_cast<std::ptrdiff_t>(index_of(early, "create_windows")));
    early.insert(early.begin() + static_cast<std::ptrdiff_t>(index_of(early, "wire_companion")), windows);
    EXPECT_EQ(start_order_fault(early), "create_windows needs companion, page_commands, which no earlier step makes");
}

}  // namespace
}  // namespace tarnwick::gui
