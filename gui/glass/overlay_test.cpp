#include "gui/glass/overlay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>

namespace tarnwick::gui::glass {
namespace {

LensAppearance lens(float x, float y, float w, float h, float scale, float opacity) {
    return {true, {x, y, w, h}, scale, opacity};
}

bool woken(GlassOverlayShared& s) {
    pollfd p{s.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && s.consume_wake();
}

TEST(GlassShared, LensWritesAreCheckedStoredAndWakeTheThread) {
    auto shared = GlassOverlayShared::create().value();
    EXPECT_EQ(shared->status(), nlohmann::json({{"ready", false}}));
    EXPECT_FALSE(woken(*shared));

    struct Case {
        const char* name;
        LensAppearance lens;
        bool ok;
    } cases[] = {
        {"plain", lens(100, 200, 64, 64, 1, 1), true},
        {"limits", lens(-99999, 99999, 1, 256, 0.5f, 0), true},
        {"far away", lens(100000, 0, 64, 64, 1, 1), false},
        {"too wide", lens(0, 0, 257, 64, 1, 1), false},
        {"too small", lens(0, 0, 0.5f, 64, 1, 1), false},
        {"scale", lens(0, 0, 64, 64, 4.5f, 1), false},
        {"opacity", lens(0, 0, 64, 64, 1, 1.5f), false},
        {"not a number", lens(NAN, 0, 64, 64, 1, 1), false},
        {"absent lens is not checked", {false, {NAN, 0, 0, 0}, 0, 0}, true},
    };
    for (const auto& c : cases) {
        LensAppearance before = shared->lens().lens;
        auto r = set_glass_appearance(*shared, c.lens);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(woken(*shared)) << c.name;
            EXPECT_EQ(shared->lens().lens.lens_present, c.lens.lens_present) << c.name;
        } else {
            EXPECT_EQ(r.error().message(), "Invalid aquarium lens geometry") << c.name;
            EXPECT_FALSE(woken(*shared)) << c.name;
            EXPECT_EQ(shared->lens().lens.rect[2], before.rect[2]) << c.name;
        }
    }

    ASSERT_TRUE(set_glass_visible(*shared, true).has_value());
    EXPECT_TRUE(shared->lens().visible);
    EXPECT_TRUE(woken(*shared));

    // After a failure the lens is refused; a stop still sets its flag.
    shared->phase.store(static_cast<std::uint8_t>(GlassPhase::failed));
    auto refused = set_glass_appearance(*shared, lens(0, 0, 64, 64, 1, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Native aquarium glass is unavailable");
    request_glass_stop(*shared);
    EXPECT_TRUE(shared->stop_requested.load());
    EXPECT_TRUE(woken(*shared));
}

TEST(GlassOverlayFrame, GeometryRoundsUpAndSaturates) {
    struct Case {
        LensAppearance lens;
        std::int32_t left, top;
        std::uint32_t w, h;
    } cases[] = {
        // margin 48: W = ceil(4 + 96 + 2) = 102 -> 128, H = ceil(1024 + 96 + 2) = 1122 -> 1152
        {lens(500, 300, 1, 256, 4, 1), 452, 252, 128, 1152},
        {lens(-10.5f, 20, 64, 64, 1, 1), -23, 8, 96, 96},
        {lens(3e9f, -3e9f, 64, 64, 1, 1), 2147483647, -2147483647 - 1, 96, 96},
    };
    for (const auto& c : cases) {
        FrameGeometry g = frame_geometry(c.lens);
        EXPECT_EQ(g.left, c.left);
        EXPECT_EQ(g.top, c.top);
        EXPECT_EQ(g.width, c.w);
        EXPECT_EQ(g.height, c.h);
    }
}

TEST(GlassOverlayFrame, MaskFadesOutsideTheCapsule) {
    LensAppearance l = lens(0, 0, 100, 40, 1, 0.8f);
    const float cx = 62, cy = 32, margin = 12;
    // Centre and up to 9 pixels outside the edge: full opacity.
    EXPECT_FLOAT_EQ(capsule_mask(cx, cy, cx, cy, l, margin), 0.8f);
    EXPECT_FLOAT_EQ(capsule_mask(cx - 0.5f + 50 + 8, cy - 0.5f, cx, cy, l, margin), 0.8f);
    // Halfway through the fade, and nothing from 12 pixels out.
    EXPECT_NEAR(capsule_mask(cx - 0.5f + 50 + 10.5f, cy - 0.5f, cx, cy, l, margin), 0.4f, 1e-5);
    EXPECT_FLOAT_EQ(capsule_mask(cx - 0.5f + 50 + 12, cy - 0.5f, cx, cy, l, margin), 0.0f);
    // The short side is fully rounded: a corner of the bounding box is out.
    EXPECT_LT(capsule_mask(cx - 0.5f + 50 + 9, cy - 0.5f + 20 + 9, cx, cy, l, margin), 0.8f);
}

TEST(GlassOverlayFrame, WaitBacksOffWhileNothingChanges) {
    struct Case {
        FrameOutcome o;
        std::uint32_t idle;
        double ms;
    } cases[] = {{FrameOutcome::moved, 0, 1000.0 / 60},     {FrameOutcome::refreshed, 0, 1000.0 / 30},
                 {FrameOutcome::unchanged, 29, 1000.0 / 60}, {FrameOutcome::unchanged, 30, 50},
                 {FrameOutcome::unchanged, 59, 50},          {FrameOutcome::unchanged, 60, 125},
                 {FrameOutcome::hidden, 0, -1}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(frame_wait_ms(c.o, c.idle), c.ms);
}

}  // namespace
}  // namespace tarnwick::gui::glass

#include "gui/glass/layer.h"

namespace tarnwick::gui::glass {
namespace {

TEST(GlassLayerRules, ExcludesWhatTheCaptureExcludes) {
    std::vector<blacklist::BlacklistRule> user = {{"app", "gnucash"}, {"title_contains", "payroll"}};
    auto excluded = capture_exclusion([&] { return user; });
    struct Case {
        const char* app;
        const char* title;
        bool excluded;
    } cases[] = {
        {"gnucash", "Accounts", true},
        {"keepassxc", "Passwords", true},  // built in
        {"gedit", "Q3 payroll.ods", true},
        {"firefox", "Page \u2014 Private Browsing", true},
        {"chrome", "\u200eInbox - Google Chrome (Incognito)\u200f  ", true},
        {"gedit", "notes.txt", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(excluded({1, 42, c.app, c.title}), c.excluded) << c.app << " " << c.title;
    // The user's rules are read at each frame.
    user.clear();
    EXPECT_FALSE(excluded({1, 42, "gnucash", "Accounts"}));
    EXPECT_TRUE(excluded({1, 42, "keepassxc", "Passwords"}));
}

TEST(GlassLayerRules, OffOrWithoutAWindowThereIsNoLens) {
    GlassLayer off;
    off.install(false, {});
    EXPECT_EQ(off.started(), std::optional<bool>(false));
    EXPECT_TRUE(off.status().is_null());
    off.apply({true, 0, 0, 64, 64, 1, 1}, true);  // nothing to hand the lens to; no effect
    EXPECT_FALSE(off.hidden_from_capture());

    GlassLayer no_window;
    no_window.install(true, {});
    EXPECT_EQ(no_window.started(), std::optional<bool>(false));
}

}  // namespace
}  // namespace tarnwick::gui::glass

namespace tarnwick::gui::glass {
namespace {

TEST(GlassLayerRules, DaemonRulesAreAskedForAtMostOncePerPeriodAndKeptWhileItIsAway) {
    auto t = std::chrono::steady_clock::time_point{};
    int asked = 0;
    std::optional<nlohmann::json> answer = nlohmann::json{
        {"rules", {{{"kind", "app"}, {"pattern", "gnucash"}}, {{"kind", 3}}, "odd"}}, {"managed", nlohmann::json::array()}};
    DaemonBlacklist d([&] { ++asked; return answer; }, std::chrono::seconds(10), [&] { return t; });
    auto r = d.rules();
    ASSERT_EQ(r.size(), 1u);  // malformed entries are passed over
    EXPECT_EQ(r[0].pattern, "gnucash");
    t += std::chrono::seconds(9);
    d.rules();
    EXPECT_EQ(asked, 1);
    t += std::chrono::seconds(1);
    answer.reset();  // the daemon does not answer: the last rules stay
    EXPECT_EQ(d.rules().size(), 1u);
    EXPECT_EQ(asked, 2);
    // An answer without a list of rules leaves them too.
    t += std::chrono::seconds(10);
    answer = nlohmann::json{{"rules", "gnucash"}};
    EXPECT_EQ(d.rules().size(), 1u);
    EXPECT_EQ(asked, 3);
    t += std::chrono::seconds(10);
    answer = nlohmann::json{{"rules", nlohmann::json::array()}};
    EXPECT_TRUE(d.rules().empty());
    EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace tarnwick::gui::glass
