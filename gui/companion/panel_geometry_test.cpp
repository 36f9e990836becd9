#include "gui/companion/panel_geometry.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tarnwick::gui::companion_panel {
namespace {

using namespace std::chrono_literals;

const Monitor kFullHd{0, 0, 1920, 1080, 1.0};

TEST(PanelGeometry, PositionWordsRoundTripAndUnknownWordsAreRefused) {
    for (std::uint8_t i = 0; i < 6; ++i) {
        const auto p = static_cast<Position>(i);
        auto back = parse_screen_anchor(position_word(p));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, p);
    }
    EXPECT_EQ(position_from_byte(9), Position::top);
    for (const char* bad : {"Top", "", "bottom_left", " top"}) {
        auto r = parse_screen_anchor(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), std::string("unknown panel position '") + bad + "'");
    }
}

TEST(PanelGeometry, SizeHonoursDefaultsMaximaAndFloors) {
    struct Case {
        PanelSizes sizes;
        double scale;
        int w, h;
    } cases[] = {
        {{}, 1.0, 736, 460},
        {{}, 1.5, 1104, 690},
        {{0, 0, 400, 200}, 1.0, 480, 300},  // a maximum below the floor still gives the floor
        {{900, 700, 800, 600}, 1.0, 800, 600},
        {{500, 320, 0, 0}, 2.0, 1000, 640},
    };
    for (const auto& c : cases) {
        auto [w, h] = panel_size(c.sizes, c.scale);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST(PanelGeometry, FramesSitFlushAgainstTheirEdgeAndPeekLeavesASliver) {
    struct Case {
        Position p;
        ScreenRect expanded;
        ScreenRect peek;
    } cases[] = {
        {Position::top, {592, 0, 736, 460}, {592, 4 - 460, 736, 460}},
        {Position::left, {0, 310, 736, 460}, {4 - 736, 310, 736, 460}},
        {Position::right, {1184, 310, 736, 460}, {1916, 310, 736, 460}},
        {Position::bottom, {592, 620, 736, 460}, {592, 1076, 736, 460}},
        {Position::bottom_left, {0, 620, 736, 460}, {0, 1076, 736, 460}},
        {Position::bottom_right, {1184, 620, 736, 460}, {1184, 1076, 736, 460}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(position_word(c.p)));
        EXPECT_EQ(panel_frame(SlideState::expanded, c.p, kFullHd, {}, false).frame, c.expanded);
        auto peek = panel_frame(SlideState::peek, c.p, kFullHd, {}, false);
        EXPECT_FALSE(peek.blocked);
        EXPECT_EQ(peek.frame, c.peek);
    }
    // At scale 1.5 six physical pixels stay on screen.
    const Monitor hidpi{0, 0, 2880, 1620, 1.5};
    auto f = panel_frame(SlideState::peek, Position::top, hidpi, {}, false).frame;
    EXPECT_EQ(f.y + f.height, 6);
}

TEST(PanelGeometry, ANeighbourBeyondTheEdgeBlocksThePeekAndTheSlideIn) {
    auto peek = panel_frame(SlideState::peek, Position::bottom, kFullHd, {}, true);
    EXPECT_TRUE(peek.blocked);
    EXPECT_EQ(peek.frame, (ScreenRect{592, 620, 736, 460}));
    auto expanded = panel_frame(SlideState::expanded, Position::bottom, kFullHd, {}, true);
    EXPECT_FALSE(expanded.blocked);
    // Without a neighbour the slide starts beyond the edge, with one at the frame.
    EXPECT_EQ(slide_in_start(Position::bottom, expanded), (ScreenPoint{592, 620}));
    auto free = panel_frame(SlideState::expanded, Position::bottom, kFullHd, {}, false);
    EXPECT_EQ(slide_in_start(Position::bottom, free), (ScreenPoint{592, 1080}));
    EXPECT_EQ(probe_point(Position::bottom, kFullHd, 736, 460), (ScreenPoint{960, 1088}));
}

TEST(PanelGeometry, CardAndSlideCurve) {
    EXPECT_EQ(card_frame(Position::bottom_right, kFullHd), (ScreenRect{1548, 972, 372, 108}));
    EXPECT_EQ(card_frame(Position::top, Monitor{0, 0, 2880, 1620, 2.0}), (ScreenRect{1068, 0, 744, 216}));
    EXPECT_EQ(slide_point({0, -460}, {0, 0}, 0), (ScreenPoint{0, -460}));
    EXPECT_EQ(slide_point({0, -460}, {0, 0}, 1), (ScreenPoint{0, 0}));
    // Ease-out: half the time covers seven eighths of the way.
    EXPECT_EQ(slide_point({0, 0}, {800, 0}, 0.5), (ScreenPoint{700, 0}));
}

TEST(PanelGeometry, ResizeIsBoundedByTheMonitorAndSnapsToTheDefault) {
    struct Case {
        double w, h;
        std::pair<double, double> want;
    } cases[] = {
        {100, 100, {480, 300}},
        {5000, 5000, {1904, 1032}},
        {760, 440, {736, 460}},  // within 35 of the default on both sides
        {780, 440, {780, 440}},
        {std::nan(""), 500, {736, 500}},
    };
    for (const auto& c : cases) EXPECT_EQ(bounded_expanded_size(c.w, c.h, kFullHd, 1.0), c.want);
}

TEST(PanelGeometry, NearestAnchorPrefersTheEarlierOnATie) {
    EXPECT_EQ(nearest_anchor({0, 0}, Monitor{0, 0, 1000, 1000, 1}), Position::top);  // top and left equally near
    EXPECT_EQ(nearest_anchor({10, 990}, kFullHd), Position::bottom_left);
    EXPECT_EQ(nearest_anchor({1910, 540}, kFullHd), Position::right);
}

TEST(PanelGeometry, SettingsFileTexts) {
    EXPECT_TRUE(parse_switch(" 1\n", false));
    EXPECT_FALSE(parse_switch("false", true));
    EXPECT_TRUE(parse_switch("maybe", true));
    EXPECT_EQ(parse_chat_size("800x600"), std::make_pair(800.0, 600.0));
    EXPECT_EQ(parse_chat_size("100x99999"), std::make_pair(480.0, 3000.0));
    EXPECT_EQ(parse_chat_size("800"), std::nullopt);
    EXPECT_EQ(parse_chat_size("axb"), std::nullopt);
    EXPECT_EQ(format_chat_size(736, 460), "736x460");
}

// The watcher at the top edge of a 1920 × 1080 monitor, pointer by pointer.
ProximitySample at_top(SlideState state, ScreenPoint pointer) {
    ProximitySample s;
    s.state = state;
    s.position = Position::top;
    s.pointer = pointer;
    s.pointer_monitor = kFullHd;
    s.window = ScreenRect{592, state == SlideState::expanded ? 0 : -456, 736, 460};
    return s;
}

TEST(ProximityWatcher, RevealsOpensAndRetractsWithItsDwells) {
    ProximityWatcher w;
    auto t = ProximityWatcher::Clock::now();
    // Hidden: near the edge in the narrow band peeks; far to the side does not.
    EXPECT_EQ(w.step(at_top(SlideState::hidden, {960, 20}), false, t).slide, SlideState::peek);
    EXPECT_EQ(w.step(at_top(SlideState::hidden, {100, 0}), false, t).slide, std::nullopt);
    // Peek with auto-hide: touching the edge opens only after 280 ms.
    EXPECT_EQ(w.step(at_top(SlideState::peek, {960, 0}), false, t).slide, std::nullopt);
    EXPECT_EQ(w.step(at_top(SlideState::peek, {960, 0}), false, t + 200ms).slide, std::nullopt);
    EXPECT_EQ(w.step(at_top(SlideState::peek, {960, 0}), false, t + 300ms).slide, SlideState::expanded);
    // Leaving the wide band hides a peek, unless the peek beat holds it.
    EXPECT_EQ(w.step(at_top(SlideState::peek, {960, 500}), false, t).slide, SlideState::hidden);
    auto beat = at_top(SlideState::peek, {960, 500});
    beat.peek_beat_running = true;
    EXPECT_EQ(w.step(beat, false, t).slide, std::nullopt);
    // Expanded and away from the panel: retracts after 350 ms, to the card
    // while one is active.
    auto away = at_top(SlideState::expanded, {100, 900});
    EXPECT_EQ(w.step(away, false, t).slide, std::nullopt);
    EXPECT_EQ(w.step(away, false, t + 400ms).slide, SlideState::hidden);
    away.nudge_card = true;
    EXPECT_EQ(w.step(away, false, t + 500ms).slide, std::nullopt);
    EXPECT_EQ(w.step(away, false, t + 900ms).slide, SlideState::card);
}

// Near: within the reveal distance inside the narrow band of a panel that
// is hidden or peeks (the chat's page loads then, before the panel opens).
TEST(ProximityWatcher, ThePointerIsNearWithinTheRevealDistanceOfAHiddenOrPeekingPanel) {
    const struct {
        SlideState state;
        ScreenPoint pointer;
        bool near;
    } cases[] = {
        {SlideState::hidden, {960, 22}, true},   // at the reveal distance
        {SlideState::hidden, {960, 23}, false},  // a pixel beyond it
        {SlideState::peek, {960, 0}, true},      // on the strip
        {SlideState::peek, {960, 30}, false},    // inside the keep-peek distance, beyond the reveal one
        {SlideState::peek, {100, 0}, false},     // at the edge, far to the side of the panel
        {SlideState::expanded, {960, 0}, false},
        {SlideState::card, {960, 0}, false},
    };
    for (const auto& c : cases) {
        ProximityWatcher w;
        EXPECT_EQ(w.step(at_top(c.state, c.pointer), false, ProximityWatcher::Clock::now()).near, c.near)
            << "state " << static_cast<int>(c.state) << " at " << c.pointer.x << "," << c.pointer.y;
    }
}

TEST(ProximityWatcher, PinnedActiveFocusedOrGracedPanelsStay) {
    auto t = ProximityWatcher::Clock::now();
    for (int which = 0; which < 3; ++which) {
        ProximityWatcher w;
        auto s = at_top(SlideState::expanded, {100, 900});
        (which == 0 ? s.pinned : which == 1 ? s.chat_active : s.panel_is_foreground) = true;
        EXPECT_EQ(w.step(s, false, t).slide, std::nullopt);
        EXPECT_EQ(w.step(s, false, t + 2s).slide, std::nullopt);
    }
    // The grace of an open request holds 3 s, then the panel retracts.
    ProximityWatcher w;
    auto s = at_top(SlideState::expanded, {100, 900});
    EXPECT_FALSE(w.step(s, true, t).clear_grace);
    EXPECT_EQ(w.step(s, true, t + 2s).slide, std::nullopt);
    auto d = w.step(s, true, t + 3100ms);
    EXPECT_TRUE(d.clear_grace);
    EXPECT_EQ(w.step(s, false, t + 3600ms).slide, SlideState::hidden);
}

}  // namespace
}  // namespace tarnwick::gui::companion_panel

namespace tarnwick::gui::companion_panel {
namespace {

TEST(ProximityWatcher, AHiddenPanelSamplesSlowlyOnlyOnceThePointerRests) {
    using namespace std::chrono_literals;
    const std::tuple<SlideState, int, std::chrono::milliseconds> cases[] = {
        {SlideState::hidden, 0, 60ms},    {SlideState::hidden, 15, 60ms},   {SlideState::hidden, 16, 480ms},
        {SlideState::hidden, 500, 480ms}, {SlideState::peek, 500, 60ms},    {SlideState::expanded, 500, 60ms},
        {SlideState::card, 500, 60ms},
    };
    for (const auto& [state, still, period] : cases)
        EXPECT_EQ(proximity_period(state, still), period) << static_cast<int>(state) << " " << still;
}

// With pointer events, a parked or peeking panel under a resting pointer
// sleeps five minutes, an open one or a card half a minute (a pass then
// retracts a panel left by the keyboard), and without the chat window the
// watcher looks for it every 2 s.
TEST(ProximityWatcher, APanelAtRestSleepsLongestWhenParked) {
    using namespace std::chrono_literals;
    const std::tuple<SlideState, bool, std::chrono::milliseconds> cases[] = {
        {SlideState::hidden, true, 300s},  {SlideState::peek, true, 300s},   {SlideState::expanded, true, 30s},
        {SlideState::card, true, 30s},     {SlideState::hidden, false, 2s},  {SlideState::expanded, false, 2s},
    };
    for (const auto& [state, window, rest] : cases)
        EXPECT_EQ(resting_watch(state, window), rest) << static_cast<int>(state) << " " << window;
}

}  // namespace
}  // namespace tarnwick::gui::companion_panel

namespace tarnwick::gui::companion_panel {
namespace {

// The pointer resting at the top centre while the user types in their
// program: the panel does not drop over it, and one it opened goes back.
TEST(ProximityWatcher, TypingWithThePointerAtTheEdgeOpensNothingAndSendsAHoverOpenedPanelBack) {
    using namespace std::chrono_literals;
    auto t = ProximityWatcher::Clock::now();
    auto at_edge = [](SlideState st, bool typed) {
        ProximitySample s;
        s.state = st;
        s.pointer = {960, 0};
        s.pointer_monitor = {0, 0, 1920, 1080, 1.0};
        s.window = ScreenRect{592, 0, 736, 460};
        s.typed_since_pointer_moved = typed;
        return s;
    };
    {
        // Typed after the pointer came to rest there: no dwell, no opening.
        ProximityWatcher w;
        EXPECT_EQ(w.step(at_edge(SlideState::peek, true), false, t).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::peek, true), false, t + 1s).slide, std::nullopt);
        EXPECT_FALSE(w.timing());
        // The pointer moves to the edge again: the press opens it as before.
        EXPECT_EQ(w.step(at_edge(SlideState::peek, false), false, t + 2s).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::peek, false), false, t + 2300ms).slide, SlideState::expanded);
        // Open by the pointer, it is watched; typing elsewhere for 200 ms
        // sends it back although the pointer is still over it.
        EXPECT_TRUE(w.timing());
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, false), false, t + 3s).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, true), false, t + 4s).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, true), false, t + 4250ms).slide, SlideState::hidden);
        EXPECT_FALSE(w.timing());
    }
    {
        // The user took to the panel (it has the keyboard, or is pinned):
        // their typing is into it, and it stays.
        ProximityWatcher w;
        EXPECT_EQ(w.step(at_edge(SlideState::peek, false), false, t).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::peek, false), false, t + 300ms).slide, SlideState::expanded);
        for (int which = 0; which < 2; ++which) {
            auto s = at_edge(SlideState::expanded, true);
            (which == 0 ? s.panel_is_foreground : s.pinned) = true;
            EXPECT_EQ(w.step(s, false, t + 1s).slide, std::nullopt);
            EXPECT_EQ(w.step(s, false, t + 2s).slide, std::nullopt);
        }
        // Taken to once, it is no longer the pointer's: typing after does not send it back.
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, true), false, t + 3s).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, true), false, t + 4s).slide, std::nullopt);
    }
    {
        // The watch lasts the opening's first moments only: a panel left open
        // under a resting pointer lets the watcher sleep.
        ProximityWatcher w;
        EXPECT_EQ(w.step(at_edge(SlideState::peek, false), false, t).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::peek, false), false, t + 300ms).slide, SlideState::expanded);
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, false), false, t + 1s).slide, std::nullopt);
        EXPECT_TRUE(w.timing());
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, false), false, t + 300ms + kHoverWatch).slide, std::nullopt);
        EXPECT_FALSE(w.timing());
    }
    {
        // A panel opened otherwise (the tray, a click) is not sent back by typing.
        ProximityWatcher w;
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, true), false, t).slide, std::nullopt);
        EXPECT_EQ(w.step(at_edge(SlideState::expanded, true), false, t + 1s).slide, std::nullopt);
    }
}

}  // namespace
}  // namespace tarnwick::gui::companion_panel
