#include "core/desktop/failure_kinds.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::failure_kinds {
namespace {

TEST(FailureKinds, EveryKindRoundTripsAndNamesAreDistinct) {
    std::set<std::string_view> wires, debugs;
    for (std::size_t i = 0; i < kCount; ++i) {
        const auto k = static_cast<Kind>(i);
        EXPECT_EQ(from_wire(wire_name(k)), k) << wire_name(k);
        wires.insert(wire_name(k));
        debugs.insert(debug_name(k));
    }
    EXPECT_EQ(wires.size(), kCount);
    EXPECT_EQ(debugs.size(), kCount);
    EXPECT_EQ(wire_names()[static_cast<std::size_t>(Kind::ForeignListener)], "foreign_listener");
}

TEST(FailureKinds, OnlyExactWireNamesAreKnown) {
    for (std::string_view bad : {"Secure_Input", "SecureInput", " busy", "", "unknown"})
        EXPECT_FALSE(from_wire(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tarnwick::failure_kinds
