// A release of the rewrite key that starts nothing: counted under a test run
// only, and sent to analytics only when the tap was too short.
#include "gui/inline/release_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::gui::inline_rewrite {
namespace {

TEST(SuppressedRelease, CountsUnderTestAndReportsTooShortTaps) {
    using Kind = TriggerOutcome::Kind;
    struct Case {
        const char* what;
        TriggerOutcome outcome;
        bool e2e;
        std::optional<std::uint16_t> chord;
        std::uint64_t counted;
        nlohmann::json analytics;  // null: no event
    };
    const Case cases[] = {
        {"too short under test", {Kind::TooShort}, true, std::nullopt, 1,
         {{"trigger", "right_shift"}, {"reason", "too_short"}, {"hold_ms", 1042}, {"chord_keycode", nullptr}}},
        {"too short outside a test", {Kind::TooShort}, false, 65, 0,
         {{"trigger", "right_shift"}, {"reason", "too_short"}, {"hold_ms", 1042}, {"chord_keycode", 65}}},
        {"chord under test", {Kind::Chord, true, false, false}, true, 65, 1, nullptr},
        {"held outside a test", {Kind::Held}, false, std::nullopt, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::atomic<std::uint64_t> counter{0};
        std::vector<std::pair<std::string, nlohmann::json>> sent;
        ReleaseReporting r{c.e2e, &counter,
                           [&](const std::string& name, const nlohmann::json& props) { sent.emplace_back(name, props); }};
        // 1 s and 42.9 ms: the whole milliseconds are 1042.
        report_suppressed_release(ModifierKey::RightShift, c.outcome,
                                  std::chrono::seconds(1) + std::chrono::microseconds(42900), c.chord, r);
        EXPECT_EQ(counter.load(), c.counted) << c.what;
        if (c.analytics.is_null()) {
            EXPECT_TRUE(sent.empty()) << c.what;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].first, "inline_trigger_suppressed");
            EXPECT_EQ(sent[0].second, c.analytics) << c.what;
        }
    }
    EXPECT_EQ(modifier_debug_name(ModifierKey::LeftAlt), "LeftAlt");
    EXPECT_EQ(chord_keycode_text(std::nullopt), "none");
    EXPECT_EQ(chord_keycode_text(65), "65");
}

}  // namespace
}  // namespace tarnwick::gui::inline_rewrite
