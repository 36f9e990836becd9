#include "daemon/work/meeting_work.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"
#include "daemon/loops/actions.h"
#include "daemon/loops/settings.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::work_attention {
namespace {

using nlohmann::json;

// 2026-03-04 12:00:00 UTC.
constexpr std::int64_t N = 1772625600;

std::vector<std::string> ids(const json& arr) {
    std::vector<std::string> out;
    for (const auto& e : arr) out.push_back(e.value("id", ""));
    return out;
}

TEST(NarrowForMeeting, KeepsOnlyTheMeetingsWorkAndDropsTheCalendar) {
    const json packet = json::parse(R"({
        "work": [
          {"id": "linked", "title": "Unrelated chore", "promise": {"meeting_id": "m1", "revision": 1}},
          {"id": "keyword", "title": "Send the Budget numbers", "meeting_relevant": false},
          {"id": "person", "title": "Call back", "person": "Mira Holm"},
          {"id": "stopword", "title": "Review the slides"},
          {"id": "other-meeting", "title": "Chore", "promise": {"meeting_id": "m2"}}
        ],
        "dated_schedule": [{"id": "e1", "title": "Budget sync"}],
        "grounding": "g"})");
    const json narrowed = narrow_for_meeting(packet, "m1", {"budget", "mira", "review"});
    EXPECT_EQ(ids(narrowed["work"]), (std::vector<std::string>{"linked", "keyword", "person"}));
    for (const auto& w : narrowed["work"]) EXPECT_EQ(w["meeting_relevant"], true) << w["id"];
    EXPECT_EQ(narrowed["dated_schedule"], json::array());
    EXPECT_EQ(narrowed["grounding"], "g");

    // Nothing concerns the meeting: an empty work list, still no calendar.
    const json none = narrow_for_meeting(packet, "m9", {"quarterly"});
    EXPECT_EQ(none["work"], json::array());
    EXPECT_EQ(none["dated_schedule"], json::array());
    // A packet without a work list stays without one.
    EXPECT_FALSE(narrow_for_meeting(json::object(), "m1", {}).contains("work"));
}

class MeetingWorkDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "t.db");
        ASSERT_TRUE(c) << c.error().to_string();
        conn = std::move(*c);
        ASSERT_TRUE(db::schema::migrate(conn));
        services.settings = [](db::Connection& c, std::string_view id) -> Result<json> {
            return loops::work_settings_json(TW_TRY(loops::load_work_settings(c, id)));
        };
        services.todo_revision = [](db::Connection& c, std::int64_t id) { return loops::todo_revision_stamp(c, id); };
        services.loop_refusal = [](db::Connection& c, std::string_view id) -> Result<std::optional<std::string>> {
            auto v = TW_TRY(work_admission::check_loop(c, id));
            return v ? std::optional<std::string>(work_admission::refusal_name(*v)) : std::nullopt;
        };
    }
    void exec(const std::string& sql) { db::testing::exec(conn, sql); }

    db::testing::TempDir dir;
    db::Connection conn;
    executive::WorkServices services;
};

TEST_F(MeetingWorkDb, SelectsAtMostFourOfTheMeetingsItemsAndNoEvent) {
    for (int i = 0; i < 6; ++i)
        exec("INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,source_kind) VALUES('b" +
             std::to_string(i) + "','Budget item " + std::to_string(i) + "',100,200,'user')");
    exec("INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,source_kind) "
         "VALUES('away','Book the holiday',100,200,'user')");
    exec("INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) "
         "VALUES('s','Budget sync at 12:10','Calendar','Calendar',1,1)");
    exec("INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,status,"
         "source_snapshot_id,observed_at,updated_at) VALUES('m1','event','Budget sync','','','Budget sync',"
         + std::to_string(N + 600) + ",'active','s'," + std::to_string(N - 60) + "," + std::to_string(N - 60) + ")");
    const auto sel = select_for_meeting(conn, services, "m1", {"budget"}, N, *date::locate_zone("UTC"));
    ASSERT_TRUE(sel) << sel.error().to_string();
    EXPECT_EQ((*sel)["kind"], "on_demand");
    EXPECT_LE((*sel)["selected"].size(), kMeetingSelection);
    EXPECT_FALSE((*sel)["selected"].empty());
    for (const auto& w : (*sel)["work"]) {
        EXPECT_NE(w["id"], "away");
        EXPECT_EQ(w["meeting_relevant"], true);
    }
    EXPECT_EQ((*sel)["dated_schedule"], json::array());
    // A packet that cannot be built fails the selection.
    EXPECT_FALSE(select_for_meeting(conn, services, "m1", {"budget"}, INT64_MAX, *date::locate_zone("UTC")));
}

}  // namespace
}  // namespace tarnwick::work_attention
