#include "gui/aquarium/drop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::aquarium {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AquariumHitRects, OnlyFinitePositiveRectanglesUnderSixtyPercentOfThePageAreAccepted) {
    // A 1000 × 500 page: 60 % is 300000 square units.
    const DropGeometry g{"A", 1.0, 0, 0, 1000, 500};
    struct Case {
        HitRect r;
        bool accepted;
    } cases[] = {
        {{0, 0, 10, 10}, true},       {{0, 0, 0, 10}, false},     {{0, 0, 10, -1}, false},
        {{0, 0, kInf, 10}, false},    {{0, 0, 10, kNaN}, false},  {{kNaN, 5, 10, 10}, true},
        {{0, 0, 1000, 300}, false},   {{0, 0, 1000, 295}, true},  {{-50, -50, 5, 5}, true},
    };
    for (const auto& c : cases) {
        auto out = accept_hit_rects({c.r}, page_area(g));
        EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h;
    }
    // Without a measured screen the page counts as one square unit.
    EXPECT_TRUE(accept_hit_rects({{0, 0, 1, 0.6}}, page_area(std::nullopt)).empty());
    // At most 64 are kept; rejected ones do not count.
    std::vector<HitRect> many;
    for (int i = 0; i < 80; ++i) many.push_back({double(i), 0, i % 7 == 0 ? 0.0 : 4.0, 4});
    auto kept = accept_hit_rects(many, page_area(g));
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front().x, 1);
    for (const auto& r : kept) EXPECT_GT(r.w, 0);
}

TEST(AquariumHitRects, EdgesBelongToTheRectangleAndNaNContainsNothing) {
    const HitRect r{10, 20, 30, 40};
    struct Case {
        double x, y;
        bool inside;
    } cases[] = {{10, 20, true}, {40, 60, true}, {40.0001, 60, false}, {25, 19.9, false}, {25, 35, true}};
    for (const auto& c : cases) EXPECT_EQ(contains(r, c.x, c.y), c.inside) << c.x << "," << c.y;
    EXPECT_FALSE(contains({kNaN, 0, 10, 10}, 5, 5));
    EXPECT_TRUE(within(r, 10 - 160, 20, 160));
    EXPECT_FALSE(within(r, 10 - 161, 20, 160));
}

TEST(AquariumHitRects, RectanglesParseFromObjectsOrFourNumbers) {
    auto ok = parse_hit_rects(nlohmann::json::parse(R"([{"x":1,"y":2,"w":3,"h":4,"extra":true},[5,6,7,8]])"));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].h, 8);
    for (const char* bad : {R"([[1,2,3]])", R"([[1,2,3,4,5]])", R"([{"x":1,"y":2,"w":3}])", R"([{"x":"1","y":2,"w":3,"h":4}])",
                            R"({"x":1})", R"([7])"})
        EXPECT_FALSE(parse_hit_rects(nlohmann::json::parse(bad))) << bad;
}

TEST(AquariumGeometry, PageUnitsAndPhysicalPixelsConvertBothWays) {
    const DropGeometry g{"A", 2.0, 100, 50, 1600, 900};
    auto [qx, qy] = page_point(g, 300, 250);
    EXPECT_DOUBLE_EQ(qx, 100);
    EXPECT_DOUBLE_EQ(qy, 100);
    // Halves round away from zero; 1.5 × 10.3 = 15.45 gives 15.
    const DropGeometry g15{"A", 1.5, 0, 0, 100, 100};
    EXPECT_EQ(to_physical({10.3, 0, 1, 1}, g15).x, 15);
    EXPECT_EQ(to_physical({0.5, -0.5, 1, 1}, DropGeometry{"A", 1.0, 0, 0, 1, 1}).x, 1);
    EXPECT_EQ(round_saturate(-0.5), -1);
    EXPECT_EQ(round_saturate(kNaN), 0);
    EXPECT_EQ(round_saturate(1e12), std::numeric_limits<std::int32_t>::max());
    // The input shape covers every pixel the rectangle touches.
    EXPECT_EQ(to_window_pixels({10.5, 20.2, 5, 5}), (ScreenRect{10, 20, 6, 6}));
    // Under a page zoomed by the text size, grown outwards after the zoom.
    EXPECT_EQ(to_window_pixels({10.5, 20.2, 5, 5}, 1.25), (ScreenRect{13, 25, 7, 7}));
    EXPECT_EQ(to_window_pixels({0, 0, 0.4, 0.4}, 2.25), (ScreenRect{0, 0, 1, 1}));
    auto screen = drop_screen(g);
    EXPECT_EQ(screen.dump(), R"({"display":"A","width":800.0,"height":450.0,"notch":null,"menuBar":0})");
}

TEST(AquariumWindowPlacement, TheChatWindowOpensOnTheRoomierSideOfItsAnchor) {
    const DropGeometry g{"A", 1.0, 0, 0, 1920, 1080};
    struct Case {
        std::optional<HitRect> anchor;
        ScreenRect want;
    } cases[] = {
        // No anchor: below the top centre, 12 down.
        {std::nullopt, {960 - 210, 14, 420, 560}},
        // Top-left corner: the tie of above and left goes to above, so below,
        // its left edge kept 8 from the work area's edge.
        {HitRect{0, 0, 40, 40}, {8, 52, 420, 560}},
        // Bottom centre: above the anchor.
        {HitRect{900, 1040, 120, 40}, {750, 1040 - 12 - 560, 420, 560}},
        // Left edge, middle: to its right.
        {HitRect{0, 500, 20, 80}, {32, 540 - 280, 420, 560}},
        // Right edge, middle: to its left.
        {HitRect{1900, 500, 20, 80}, {1900 - 12 - 420, 260, 420, 560}},
    };
    for (const auto& c : cases) EXPECT_EQ(place_by_anchor(g, c.anchor), c.want);
    // A small work area shrinks the window to the area less 16.
    const DropGeometry small{"A", 1.0, 100, 0, 300, 200};
    EXPECT_EQ(place_by_anchor(small, std::nullopt), (ScreenRect{108, 8, 284, 184}));
    // Scale and work-area origin reach the physical frame.
    const DropGeometry scaled{"A", 2.0, 1920, 0, 3840, 2160};
    EXPECT_EQ(place_by_anchor(scaled, std::nullopt), (ScreenRect{1920 + 2 * 750, 28, 840, 1120}));
}

TEST(AquariumWindowFrame, OnlyAWholeFrameOnAMonitorIsRestored) {
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {R"({"x":100,"y":200,"w":420,"h":560})", true},
        {R"( [100, 200, 420, 560] )", true},
        {R"({"h":1,"w":2,"y":3,"x":4,"other":"kept out"})", true},
        {R"({"x":100,"y":200,"w":420})", false},
        {R"({"x":100,"y":200,"w":420,"h":560} trailing)", false},
        {R"({"x":1,"x":2,"y":200,"w":420,"h":560})", false},
        {R"([1,2,3])", false},
        {R"("frame")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_frame(c.text).has_value(), c.parses) << c.text;
    auto f = parse_frame(frame_text({120, 80.0, 420, 560}));
    ASSERT_TRUE(f);
    EXPECT_EQ(frame_text(*f), R"({"x":120.0,"y":80.0,"w":420.0,"h":560.0})");

    const std::vector<MonitorInfo> monitors = {{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
    EXPECT_TRUE(usable_frame({100.5, 200, 420, 560}, monitors));
    EXPECT_EQ(usable_frame({100.5, 200, 420, 560}, monitors)->x, 101);
    // 60 pixels on the right edge: not enough of it on the monitor.
    EXPECT_FALSE(usable_frame({1860, 200, 420, 560}, monitors));
    EXPECT_FALSE(usable_frame({100, 200, 420, 560}, {}));
}

TEST(AquariumNotes, TheNewestSaveWinsAndBadListsChangeNothing) {
    testing::TempDir dir;
    NotesStore store;
    EXPECT_TRUE(store.read(dir.path()).is_null());
    const auto a = store.next_number(), b = store.next_number();
    // B's job reaches the disk first; A's finishes later and writes nothing.
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({"b"}), b));
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({"a"}), a));
    EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({"b"}));
    // A list too large for the file is refused and the file stays whole.
    const std::string big(NotesStore::kMaxBytes, 'x');
    auto r = store.save(dir.path(), nlohmann::json::array({big}), store.next_number());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not saved"), std::string::npos);
    EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({"b"}));
    EXPECT_FALSE(store.save(dir.path(), nlohmann::json::object(), store.next_number()));
    // An empty list is stored as "[]".
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array(), store.next_number()));
    EXPECT_EQ(*try_read_file(dir.path() / NotesStore::kFile), "[]");
    // A file that is not JSON reads as nothing and is kept aside whole; the
    // next save writes a new file beside it.
    const std::string damaged = "[{\"id\":\"n1\",\"text\":\"call the bank\"},{\"id\":";
    std::ofstream(dir.path() / NotesStore::kFile) << damaged;
    EXPECT_TRUE(store.read(dir.path()).is_null());
    EXPECT_EQ(*try_read_file(dir.path() / "aquarium-notes.json.broken"), damaged);
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({"new"}), store.next_number()));
    EXPECT_EQ(*try_read_file(dir.path() / "aquarium-notes.json.broken"), damaged);
    EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({"new"}));
    // A save meeting a damaged file (never read) keeps it aside too, beside
    // the earlier damaged copy, which it never replaces.
    std::ofstream(dir.path() / NotesStore::kFile) << "{\"damaged";
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({"newer"}), store.next_number()));
    EXPECT_EQ(*try_read_file(dir.path() / "aquarium-notes.json.broken"), damaged);
    EXPECT_EQ(*try_read_file(dir.path() / "aquarium-notes.json.broken-2"), "{\"damaged");
    EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({"newer"}));
    // A delete keeps an earlier-numbered save from writing the file again.
    const auto before = store.next_number();
    ASSERT_TRUE(store.remove(dir.path()));
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({"late"}), before));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / NotesStore::kFile));
    ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({"after"}), store.next_number()));
    EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({"after"}));
}

// Every kind of damage: the file is kept aside byte for byte under a name no
// earlier copy has, the user is told where, and the drop starts with no
// notes; the next save writes a sound file.
TEST(AquariumNotes, EveryDamagedFileIsKeptAsideAndTheUserIsTold) {
    struct Case {
        const char* what;
        std::string bytes;
        bool folder = false;  // unreadable as a file, even for root
    };
    const Case cases[] = {
        {"cut short", "[{\"id\":\"n1\",\"text\":\"call the bank\"},{\"id\":"},
        {"not JSON", "call the bank"},
        {"not UTF-8", std::string("[\"caf\xe9\"]")},
        {"not a list", "{\"id\":\"n1\",\"text\":\"call the bank\"}"},
        {"empty", ""},
        {"a folder in its place", "[\"call the bank\"]", true},
    };
    testing::TempDir dir;
    std::vector<std::string> told;
    NotesStore store([&](const std::string& m) { told.push_back(m); });
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.path() / NotesStore::kFile;
        if (c.folder) {
            std::filesystem::remove(file);
            std::filesystem::create_directory(file);
            std::ofstream(file / "inside", std::ios::binary) << c.bytes;
        } else {
            std::ofstream(file, std::ios::binary) << c.bytes;
        }
        told.clear();
        EXPECT_TRUE(store.read(dir.path()).is_null());
        ++n;
        const auto kept = dir.path() / (n == 1 ? std::string("aquarium-notes.json.broken")
                                                : "aquarium-notes.json.broken-" + std::to_string(n));
        ASSERT_TRUE(std::filesystem::exists(kept));
        EXPECT_EQ(try_read_file(c.folder ? kept / "inside" : kept).value_or("(unreadable)"), c.bytes);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], NotesStore::damaged_message(kept));
        EXPECT_NE(told[0].find(kept.string()), std::string::npos) << told[0];
        // Sound from here on: read again, nobody is told twice.
        ASSERT_TRUE(store.save(dir.path(), nlohmann::json::array({c.what}), store.next_number()));
        EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({c.what}));
        EXPECT_EQ(told.size(), 1u);
    }
    // Every copy is still there, each as it was.
    for (int i = 1; i <= n; ++i) {
        const auto kept = dir.path() / (i == 1 ? std::string("aquarium-notes.json.broken")
                                                : "aquarium-notes.json.broken-" + std::to_string(i));
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }
}

// A damaged file that cannot be moved aside (every name for a copy taken)
// is never written over; the user is told once.
TEST(AquariumNotes, ADamagedFileThatCannotBeMovedIsNeverWrittenOver) {
    testing::TempDir dir;
    std::vector<std::string> told;
    NotesStore store([&](const std::string& m) { told.push_back(m); });
    std::ofstream(dir.path() / "aquarium-notes.json.broken") << "old";
    for (int i = 2; i <= NotesStore::kMaxDamagedCopies; ++i)
        std::ofstream(dir.path() / ("aquarium-notes.json.broken-" + std::to_string(i))) << "old";
    const std::string damaged = "[{\"id\":\"n1\",\"text\":\"call the bank\"},";
    std::ofstream(dir.path() / NotesStore::kFile) << damaged;
    EXPECT_TRUE(store.read(dir.path()).is_null());
    auto r = store.save(dir.path(), nlohmann::json::array({"new"}), store.next_number());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not saved"), std::string::npos) << r.error().message();
    EXPECT_EQ(*try_read_file(dir.path() / NotesStore::kFile), damaged);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("couldn't move it aside"), std::string::npos) << told[0];
}

TEST(AquariumNotes, ConcurrentSavesEndWithTheHighestNumber) {
    testing::TempDir dir;
    NotesStore store;
    std::vector<std::uint64_t> numbers;
    for (int i = 0; i < 16; ++i) numbers.push_back(store.next_number());
    std::vector<std::thread> threads;
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it)
        threads.emplace_back([&, n = *it] { EXPECT_TRUE(store.save(dir.path(), nlohmann::json::array({n}), n)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.read(dir.path()), nlohmann::json::array({numbers.back()}));
}

}  // namespace
}  // namespace tarnwick::gui::aquarium
