// What the user types into a large window is found by search within a few
// seconds, although the capture writes such a window's text only once per
// hold that grows with its size.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/capture/loop.h"
#include "daemon/capture/sightings.h"
#include "daemon/capture/windows.h"
#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "daemon/runtime/state.h"
#include "daemon/search/hybrid.h"
#include "daemon/search/unsaved.h"
#include "daemon/search/vector.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(TypedTextSearch, TextTypedIntoALargeWindowIsFoundWithinSecondsAndThenStored) {
    // A notes window of about 30 KB: a thousand rows and the field typed in.
    json rows = json::array();
    for (int i = 0; i < 1000; ++i)
        rows.push_back({{"id", "row" + std::to_string(i)},
                        {"role", "label"},
                        {"name", "Row " + std::to_string(i) + " of the dredging schedule, basin " +
                                     std::to_string(i % 7)}});
    rows.push_back({{"id", "field"}, {"role", "entry"}, {"name", "Note"}, {"value", "draft"}});
    json scene = {{"tick", 5'000'000},
                  {"idle_ms", 100},
                  {"processes", json::array({{{"pid", 7}, {"image", "/usr/bin/notes"}}})},
                  {"windows", json::array({{{"window", 10},
                                            {"pid", 7},
                                            {"title", "Schedule"},
                                            {"element",
                                             {{"id", "win"},
                                              {"role", "frame"},
                                              {"name", "Schedule"},
                                              {"children", rows}}}}})},
                  {"foreground", 10}};
    auto desk = platform::sim::SimDesktop::load_json(scene);
    ASSERT_TRUE(desk) << desk.error().to_string();
    db::testing::TempDir dir;
    auto db = db::open_database(dir.path());
    ASSERT_TRUE(db) << db.error().to_string();
    auto clock = std::make_shared<ManualClock>();
    auto sightings = std::make_shared<capture::Sightings>(5000ms);
    capture::LoopDeps deps;
    deps.db = *db;
    deps.state = state::AppState::restore(state::StateSettings{}, clock);
    deps.tracker = capture::ForegroundTracker::create();
    deps.source = std::make_shared<capture::PlatformSource>((*desk)->services());
    deps.clock = clock;
    deps.sightings = sightings;
    capture::CaptureLoop loop(deps);
    search::UnsavedText unsaved;
    unsaved.set_source([sightings]() -> std::optional<search::UnsavedText::Held> {
        auto t = sightings->unwritten_text();
        if (!t) return std::nullopt;
        return search::UnsavedText::Held{t->snapshot_id, t->text};
    });
    auto index = search::vector::new_index();
    ASSERT_TRUE(index);
    auto found = [&](const std::string& q) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
        auto hits = search::deep_search(**db, *index, q, 10, now, {.unsaved = &unsaved});
        EXPECT_TRUE(hits) << hits.error().to_string();
        return hits && hits->size() == 1 && hits->front().app == "notes" &&
               hits->front().marked.find("[" + q.substr(0, q.find(' ')) + "]") != std::string::npos;
    };
    auto stored_has = [&](const std::string& words) {
        return (*db)->write([&](db::Connection& c) {
            return db::testing::count(c, "SELECT COUNT(*) FROM snapshots WHERE instr(content, '" + words + "') > 0");
        }) > 0;
    };
    auto seconds = [&](double s) {
        for (int i = 0; i < static_cast<int>(s * 4); ++i) {
            clock->advance(250ms);
            (*desk)->advance(250);
            (*desk)->set_idle(100);
            loop.cycle();
        }
    };
    seconds(10);
    ASSERT_TRUE(stored_has("dredging schedule"));

    // A key a second; each word is found within two seconds of being typed,
    // long before the window's text is written again.
    std::string typed = "draft";
    for (const std::string word : {"tide", "gauge", "pier", "seven"}) {
        typed += " " + word;
        ASSERT_TRUE((*desk)->set_value("field", typed));
        seconds(2);
        EXPECT_TRUE(found(word)) << word;
    }
    EXPECT_FALSE(stored_has("tide gauge pier seven"));
    // Once typing pauses the text is written (a hold of one flush interval
    // per kilobyte after the last write), and found in the store alone.
    const auto bytes = (*db)->write([&](db::Connection& c) {
        return db::testing::count(c, "SELECT length(CAST(content AS BLOB)) FROM snapshots");
    });
    ASSERT_GT(bytes, 30000);
    seconds(std::chrono::duration<double>(capture::hold_for(static_cast<std::size_t>(bytes), 5000ms)).count() + 5);
    EXPECT_TRUE(stored_has("tide gauge pier seven"));
    EXPECT_FALSE(sightings->unwritten_text());
    EXPECT_TRUE(found("gauge pier"));
}

}  // namespace
}  // namespace tarnwick::app
