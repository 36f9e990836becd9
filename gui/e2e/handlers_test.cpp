// The test-control helpers: query parameters, rings read by sequence number,
// the guide's recorded events and its window's state.
#include "gui/e2e/handlers.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::e2e {
namespace {

TEST(ControlQuery, ParamsAreTakenRawAndNumbersStrictly) {
    struct ParamCase {
        const char* query;
        const char* name;
        std::optional<std::string> want;
    };
    const ParamCase params[] = {
        {"a=1&mode=mute&mode=normal", "mode", "mute"},
        {"mode", "mode", std::nullopt},
        {"xmode=mute", "mode", std::nullopt},
        {"mode=a%20b+c", "mode", "a%20b+c"},
        {"mode=x=y&z=1", "mode", "x=y"},
        {"&&mode=&", "mode", ""},
        {"", "mode", std::nullopt},
    };
    for (const auto& c : params) {
        auto got = query_param(c.query, c.name);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.query;
    }
    const std::pair<const char*, std::uint64_t> numbers[] = {
        {"since=-1", 0},
        {"since=12x", 0},
        {"since=18446744073709551616", 0},
        {"since=18446744073709551615", UINT64_MAX},
        {"since=+12", 12},
        {"since=+", 0},
        {"since=", 0},
        {"other=5", 0},
        {"since=7&since=9", 7},
    };
    for (const auto& [q, want] : numbers) EXPECT_EQ(query_u64(q, "since"), want) << q;
}

TEST(ControlRings, EntriesAfterASequenceNumberOldestFirst) {
    Ring ring(3);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(ring.record({{"n", i}}), static_cast<std::uint64_t>(i));
    EXPECT_EQ(ring.last_seq(), 5u);
    // Three kept: seq 3, 4, 5.
    const auto all = ring.since(0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["n"], 3);
    EXPECT_EQ(all[2]["seq"], 5u);
    EXPECT_EQ(ring.since(4).size(), 1u);
    EXPECT_TRUE(ring.since(5).empty());

    // Entries without an unsigned "seq" are skipped.
    std::deque<nlohmann::json> mixed{nlohmann::json{{"seq", 2}}, nlohmann::json{{"seq", -1}}, nlohmann::json(3),
                                     nlohmann::json{{"seq", "4"}}, nlohmann::json{{"seq", 9}}};
    EXPECT_EQ(entries_since(mixed, 1), (nlohmann::json::array({{{"seq", 2}}, {{"seq", 9}}})));
}

TEST(ControlGuide, StateReadsTheWindowAndTheRecordedPresses) {
    GuideEvents events;
    events.record_text("tarnwick:onboarding-guide-click", "{not json");
    events.record("tarnwick:onboarding-guide-choice", "yes");
    const auto presses = events.copy();
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_TRUE(presses[0]["payload"].is_null());
    EXPECT_EQ(presses[1]["payload"], "yes");
    EXPECT_GT(presses[1]["t_ms"].get<std::uint64_t>(), 0u);

    struct Case {
        const char* what;
        bool exists;
        Result<int> scale;
        Result<ScreenRect> frame;
        std::optional<bool> visible;
        nlohmann::json want_frame;
    };
    const nlohmann::json half{{"visible", false}, {"x", 50.0}, {"y", -10.0}, {"w", 200.0}, {"h", 125.0}, {"web", nullptr}};
    const Case cases[] = {
        {"no window", false, 2, ScreenRect{100, -20, 400, 250}, true, nullptr},
        {"hidden at scale 2", true, 2, ScreenRect{100, -20, 400, 250}, false, half},
        {"visibility unreadable counts as hidden", true, 2, ScreenRect{100, -20, 400, 250}, std::nullopt, half},
        {"scale unreadable", true, fail("gone"), ScreenRect{100, -20, 400, 250}, true, nullptr},
        {"frame unreadable", true, 1, fail("gone"), true, nullptr},
    };
    for (const auto& c : cases) {
        GuideWindow w;
        w.exists = [&] { return c.exists; };
        w.scale_factor = [&] { return c.scale; };
        w.frame = [&] { return c.frame; };
        w.visible = [&] { return c.visible; };
        const auto state = guide_state(w, events);
        EXPECT_EQ(state["frame"], c.want_frame) << c.what;
        EXPECT_EQ(state["presses"], presses) << c.what;
    }
}

TEST(ControlGuide, AttachmentOnlyFromATextMember) {
    const std::pair<nlohmann::json, std::optional<std::string>> cases[] = {
        {{{"attachment", "notes.txt"}}, "notes.txt"},
        {{{"attachment", 5}}, std::nullopt},
        {nlohmann::json::array({"attachment"}), std::nullopt},
        {nlohmann::json(), std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(attachment_from_body(body), want) << body.dump();
}

}  // namespace
}  // namespace tarnwick::gui::e2e
