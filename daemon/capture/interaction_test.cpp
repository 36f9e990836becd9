#include "daemon/capture/interaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/db/db.h"
#include "daemon/db/test_support.h"
#include "platform/sim/sim_desktop.h"

namespace tarnwick::interaction {
namespace {

using nlohmann::json;
using platform::PointerEvent;
namespace pb = platform::pointer_button;

class ClickRecording : public ::testing::Test {
protected:
    void SetUp() override {
        json scene = {
            {"processes", json::array({{{"pid", 5}, {"image", "/opt/my.app/my.app.AppImage"}},
                                       {{"pid", 6}, {"image", "/usr/bin/tarnwick"}},
                                       {{"pid", 7}, {"image", "/usr/bin/Diary"}}})},
            {"windows",
             json::array(
                 {{{"window", 10},
                   {"pid", 5},
                   {"title", "Report token ghp_abcdefghijklmnop1234"},
                   {"rect", {0, 0, 1000, 800}},
                   {"element",
                    {{"id", "w"}, {"role", "frame"}, {"name", "Main"}, {"rect", {0, 0, 1000, 800}},
                     {"children",
                      json::array({{{"id", "g1"}, {"role", "section"}, {"name", "Close"},
                                    {"rect", {0, 0, 500, 500}},
                                    {"children",
                                     json::array({{{"id", "g2"}, {"role", "section"}, {"name", ""},
                                                   {"rect", {0, 0, 400, 400}},
                                                   {"children",
                                                    json::array({{{"id", "ok"}, {"role", "push button"},
                                                                  {"name", " Save "}, {"rect", {10, 10, 50, 20}}},
                                                                 {{"id", "blank"}, {"role", "image"},
                                                                  {"rect", {100, 100, 50, 20}}}})}}})}}})}}}},
                  {{"window", 11}, {"pid", 6}, {"title", "Tarnwick"}},
                  {{"window", 12}, {"pid", 7}, {"title", "Dear diary"}}})},
            {"foreground", 10},
        };
        auto desk = platform::sim::SimDesktop::load_json(scene);
        ASSERT_TRUE(desk.has_value()) << desk.error().to_string();
        desk_ = *desk;
        auto d = db::open_database(dir_.path());
        ASSERT_TRUE(d.has_value());
        db_ = *d;
        state_ = state::AppState::restore(state::StateSettings{});
        state_->set_blacklist_rules({{"app", "diary"}});
        hook_ = std::make_shared<InteractionHook>(db_, desk_->services(), state_);
        state_->set_recording_listener(hook_);
    }
    std::vector<std::string> rows() {
        return db_->write([&](db::Connection& c) {
            return db::testing::strings(
                c, "SELECT button || '|' || COALESCE(element_name,'-') || '|' || COALESCE(element_role,'-') || '|' || "
                   "COALESCE(element_path,'-') || '|' || COALESCE(app,'-') || '|' || COALESCE(window_title,'-') "
                   "FROM recording_events ORDER BY event_id");
        });
    }
    std::shared_ptr<platform::sim::SimDesktop> desk_;
    db::testing::TempDir dir_;
    std::shared_ptr<db::Db> db_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<InteractionHook> hook_;
};

TEST_F(ClickRecording, PressesAreLookedUpFilteredAndRedacted) {
    auto started = state_->start_recording();
    EXPECT_EQ(state_->start_recording(), started);
    ASSERT_TRUE(hook_->installed());
    desk_->pointer(PointerEvent::pressed(pb::left, 20, 15));
    desk_->pointer(PointerEvent::released(pb::left, 20, 15));
    desk_->pointer(PointerEvent::moved(30, 30));
    desk_->pointer(PointerEvent::pressed(pb::wheel_down, 30, 30));
    desk_->pointer(PointerEvent::pressed(pb::right, 120, 110, /*injected=*/true));
    desk_->pointer(PointerEvent::pressed(pb::middle, 900, 700));
    auto stopped = state_->stop_recording();  // every queued click is handled before this returns
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(hook_->installed());
    EXPECT_FALSE(state_->stop_recording().has_value());
    // The window is looked up when the click is handled, so each of these
    // gets a recording of its own.
    for (std::uint64_t w : {11, 12}) {  // the desktop program itself; a blacklisted application
        ASSERT_TRUE(desk_->set_foreground(w));
        state_->start_recording();
        desk_->pointer(PointerEvent::pressed(pb::left, 5, 5));
        state_->stop_recording();
    }

    const std::string title = "Report token [redacted secret]";
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "left|Save|push button|[\"Main\"]|my|" + title,
                          "right|-|image|[\"Main\"]|my|" + title,
                          "middle|Main|frame|[\"Desktop 1\"]|my|" + title,  // the desktop root above the window
                      }));
}

TEST_F(ClickRecording, PausedClicksAreNotStored) {
    state_->start_recording();
    state_->pause_capture(std::nullopt);
    desk_->pointer(PointerEvent::pressed(pb::left, 20, 15));
    state_->stop_recording();
    EXPECT_TRUE(rows().empty());
    // A new recording installs a fresh hook.
    state_->set_capture_pause(0);
    state_->start_recording();
    desk_->pointer(PointerEvent::pressed(pb::left, 20, 15));
    state_->stop_recording();
    EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::interaction
