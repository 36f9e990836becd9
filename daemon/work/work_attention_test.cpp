#include "daemon/work/work_attention.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "daemon/db/schema.h"
#include "daemon/db/sqlite.h"
#include "daemon/db/test_support.h"

namespace tarnwick::work_attention {
namespace {

using nlohmann::json;

const date::time_zone& utc() { return *date::locate_zone("UTC"); }

// 2026-03-04 12:00:00 UTC, a Wednesday.
constexpr std::int64_t WORK_ATTENTION_NOW = 1772625600;
constexpr std::int64_t H = 3600, D = 86400;

json item(const std::string& id, json extra = json::object()) {
    json o{{"id", id},           {"title", "Send the report"}, {"status", "open"}, {"revision", 1},
           {"source_kind", "user"}, {"last_state_at", WORK_ATTENTION_NOW - 30 * D}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
}

json pick(const json& work, std::string_view mode = "work_checkin", std::size_t limit = 6, json schedule = json::array()) {
    return select(json{{"work", work}, {"dated_schedule", schedule}}, mode, WORK_ATTENTION_NOW, limit, utc());
}

TEST(TimePhrase, TodayOtherDaysAndDateOnlyDeadlines) {
    const std::int64_t midnight = WORK_ATTENTION_NOW - 12 * H;
    struct Case {
        std::int64_t t;
        const char* want;
    } cases[] = {
        {midnight + 15 * H + 300, "today at 3:05 PM"},
        {midnight + 86340, "today"},
        {midnight + 86370, "today at 11:59 PM"},
        {midnight + D, "Thu, Mar 5 at 12:00 AM"},
        {midnight - 15 * H, "Tue, Mar 3 at 9:00 AM"},
        {midnight + 6 * D + 86340, "Tue, Mar 10"},
        {midnight + 12 * H, "today at 12:00 PM"},
        {INT64_MAX, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(time_phrase(c.t, WORK_ATTENTION_NOW, utc()), c.want) << c.t;
}

TEST(Select, DeadlineBoundariesReasonsAndTexts) {
    struct Case {
        json extra;
        std::string mode;
        std::string reason;  // empty: not surfaced
        std::string text;
        std::int64_t expires;
    } cases[] = {
        {{{"due_at", WORK_ATTENTION_NOW + 10800}}, "work_checkin", "deadline_near", "Send the report — recorded deadline today at 3:00 PM. "
                                                                  "Check whether this still needs action.", WORK_ATTENTION_NOW + 10800},
        {{{"due_at", WORK_ATTENTION_NOW + 10801}}, "work_checkin", "deadline_today", "", WORK_ATTENTION_NOW + 10801},
        {{{"due_at", WORK_ATTENTION_NOW + D}}, "work_checkin", "deadline_today", "", WORK_ATTENTION_NOW + D},
        {{{"due_at", WORK_ATTENTION_NOW + D + 1}}, "work_checkin", "deadline_soon", "", WORK_ATTENTION_NOW + D + 1},
        {{{"due_at", WORK_ATTENTION_NOW - 604800}, {"confirmed_at", WORK_ATTENTION_NOW}}, "work_checkin", "deadline_near",
         "Send the report — deadline was Wed, Feb 25 at 12:00 PM.", WORK_ATTENTION_NOW + 3600},
        {{{"due_at", WORK_ATTENTION_NOW + 3 * D}}, "work_checkin", "deadline_soon", "", WORK_ATTENTION_NOW + 3 * D},
        // Beyond three days: only the to-do mode counts the deadline.
        {{{"due_at", WORK_ATTENTION_NOW + 3 * D + 1}}, "work_checkin", "", "", 0},
        {{{"due_at", WORK_ATTENTION_NOW + 3 * D + 1}}, "todo", "deadline_soon", "", WORK_ATTENTION_NOW + 3 * D + 1},
        // A week overdue and a second falls through to the later cases.
        {{{"due_at", WORK_ATTENTION_NOW - 604801}, {"settings", {{"priority", 2}}}}, "work_checkin", "priority",
         "Status check: Send the report. Is this still needed?", WORK_ATTENTION_NOW + 3600},
        // Not backed, not the user's, not confirmed: never surfaced, even high priority.
        {{{"due_at", WORK_ATTENTION_NOW + H}, {"source_kind", "consolidator"}, {"settings", {{"priority", 3}}}}, "work_checkin", "", "", 0},
        {{{"settings", {{"priority", 2}, {"owner", "Legal"}}}, {"confirmed_at", WORK_ATTENTION_NOW - D}, {"title", "  Budget review "}},
         "work_checkin", "priority", "Priority: Legal: Budget review.", WORK_ATTENTION_NOW + 3600},
        {{{"settings", {{"owner", "  "}}}, {"confirmed_at", WORK_ATTENTION_NOW - D}, {"last_state_at", WORK_ATTENTION_NOW - H}, {"title", " Budget "}},
         "work_checkin", "changed", "Tracked work: Budget.", WORK_ATTENTION_NOW + 3600},
        {{{"source", {{"snapshot_id", "s"}, {"url", "https://mail.example.com/u/0/#inbox/FMfcgzQXKkzSrLcv"}}},
          {"last_state_at", WORK_ATTENTION_NOW - 2 * D}, {"source_kind", "consolidator"}},
         "work_checkin", "status_check", "Status check: Send the report. Is this still needed?", WORK_ATTENTION_NOW + 3600},
        {{{"source", {{"snapshot_id", "s"}, {"url", "https://mail.example.com/u/0/#inbox"}}},
          {"last_state_at", WORK_ATTENTION_NOW - 2 * D}}, "work_checkin", "", "", 0},
        {{{"meeting_relevant", true}}, "on_demand", "status_check", "", WORK_ATTENTION_NOW + 3600},
        {{{"deferred", true}, {"due_at", WORK_ATTENTION_NOW + H}}, "work_checkin", "", "", 0},
        {{{"title", "   "}, {"due_at", WORK_ATTENTION_NOW + H}}, "work_checkin", "", "", 0},
        {{{"status", "dismissed"}, {"due_at", WORK_ATTENTION_NOW + H}}, "work_checkin", "", "", 0},
        // Done today: only the evening wrap mentions it.
        {{{"status", "done"}, {"confirmed_at", WORK_ATTENTION_NOW - 12 * H + 60}}, "evening_wrap", "closed",
         "Marked done: Send the report.", WORK_ATTENTION_NOW + 3600},
        {{{"status", "done"}, {"confirmed_at", WORK_ATTENTION_NOW - 12 * H - 60}}, "evening_wrap", "", "", 0},
        {{{"status", "done"}, {"confirmed_at", WORK_ATTENTION_NOW - H}}, "work_checkin", "", "", 0},
    };
    for (const auto& c : cases) {
        const json sel = pick(json::array({item("a", c.extra)}), c.mode);
        SCOPED_TRACE(c.extra.dump() + " " + c.mode);
        if (c.reason.empty()) {
            EXPECT_EQ(sel["selected"], json::array());
            continue;
        }
        ASSERT_EQ(sel["selected"].size(), 1u);
        const json& e = sel["selected"][0];
        EXPECT_EQ(e["reason"], c.reason);
        if (!c.text.empty()) {
            EXPECT_EQ(e["text"], c.text);
        }
        EXPECT_EQ(e["expires_at"], c.expires);
        EXPECT_EQ(e["key"], "a:1:" + c.reason);
        EXPECT_EQ(sel["work"][0]["id"], "a");
    }
}

TEST(Select, RanksPicksOneStatusCheckAndHonoursTheLimit) {
    const json backed{{"snapshot_id", "s"}, {"url", "https://example.com/threads/42"}};
    const json work = json::array({
        item("check1", {{"source", backed}, {"last_state_at", WORK_ATTENTION_NOW - D}}),
        item("check2", {{"source", backed}, {"last_state_at", WORK_ATTENTION_NOW - D}}),
        item("prio", {{"settings", {{"priority", 3}}}}),
        item("near", {{"due_at", WORK_ATTENTION_NOW + 60}}),
    });
    const json sel = pick(work, "work_checkin", 4);
    std::vector<std::string> got;
    for (const auto& e : sel["selected"]) got.push_back(e["id"]);
    EXPECT_EQ(got, (std::vector<std::string>{"near", "prio", "check1"}));
    EXPECT_EQ(sel["work"].size(), 3u);
    EXPECT_EQ(pick(work, "work_checkin", 0)["selected"], json::array());
    EXPECT_EQ(sel["selection_version"], 1);
    EXPECT_EQ(sel["kind"], "work_checkin");
    EXPECT_EQ(sel["coverage"], kCoverage);
    EXPECT_EQ(sel["local_now"], "2026-03-04T12:00:00+00:00");
    EXPECT_EQ(select("not a packet", "todo", WORK_ATTENTION_NOW, 4, utc())["selected"], json::array());
}

TEST(Select, CoolDownsByKeyAndAge) {
    auto shown = [](const char* key, std::int64_t ago) { return json{{"key", key}, {"at", WORK_ATTENTION_NOW - ago}}; };
    const json backed{{"snapshot_id", "s"}, {"url", "https://example.com/threads/42"}};
    struct Case {
        json extra;
        std::string mode;
        bool surfaced;
    } cases[] = {
        {{{"due_at", WORK_ATTENTION_NOW + H}, {"last_shown", shown("a:1:deadline_near", 23 * H)}}, "work_checkin", false},
        {{{"due_at", WORK_ATTENTION_NOW + H}, {"last_shown", shown("a:1:deadline_near", 25 * H)}}, "work_checkin", true},
        {{{"due_at", WORK_ATTENTION_NOW + H}, {"revision", 2}, {"last_shown", shown("a:1:deadline_near", H)}}, "work_checkin", true},
        {{{"due_at", WORK_ATTENTION_NOW + H}, {"last_shown", shown("a:1:deadline_near", H)}}, "on_demand", true},
        {{{"due_at", WORK_ATTENTION_NOW + H}, {"last_shown", shown("a:1:deadline_near", H)}}, "todo", true},
        {{{"source", backed}, {"last_state_at", WORK_ATTENTION_NOW - D}, {"last_shown", shown("a:0:priority", 6 * D)}}, "work_checkin",
         false},
        {{{"source", backed}, {"last_state_at", WORK_ATTENTION_NOW - D}, {"last_shown", shown("a:0:priority", 8 * D)}}, "work_checkin",
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick(json::array({item("a", c.extra)}), c.mode)["selected"].size(), c.surfaced ? 1u : 0u)
            << c.extra.dump() << " " << c.mode;
}

TEST(Select, EventsWindowDuplicatesAndKeys) {
    auto ev = [](const std::string& id, const std::string& title, std::int64_t start, const std::string& status = "active") {
        return json{{"id", id},       {"title", title},       {"starts_at", start},
                    {"status", status}, {"quote", "see you"}, {"participants", "Mira"}};
    };
    const json schedule = json::array({
        ev("b-tent", "Updated invitation: WEEKLY sync", WORK_ATTENTION_NOW + 2 * H, "tentative"),
        ev("z-act", "Weekly sync", WORK_ATTENTION_NOW + 2 * H),
        ev("now", "Starts now", WORK_ATTENTION_NOW),
        ev("edge", "Two days out", WORK_ATTENTION_NOW + 2 * D),
        ev("past-edge", "Too far", WORK_ATTENTION_NOW + 2 * D + 1),
        ev("later", "Later today", WORK_ATTENTION_NOW + 3 * H + 1, "tentative"),
        ev("near", "Soon", WORK_ATTENTION_NOW + 3 * H),
        ev("cancelled", "Gone", WORK_ATTENTION_NOW + H, "cancelled"),
        ev("booking", "Office hours (Appointment schedule)", WORK_ATTENTION_NOW + H),
    });
    const json sel = pick(json::array(), "morning_brief", 10, schedule);
    std::vector<std::string> got;
    for (const auto& e : sel["selected"]) got.push_back(e["id"].get<std::string>() + "/" + e["text"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"z-act/Weekly sync — today at 2:00 PM.", "near/Soon — today at 3:00 PM.",
                                             "later/Later today — today at 3:00 PM (tentative).",
                                             "edge/Two days out — Fri, Mar 6 at 12:00 PM."}));
    EXPECT_EQ(sel["selected"][0]["key"], "event:weekly sync:" + std::to_string(WORK_ATTENTION_NOW + 2 * H) + ":\"active\"");
    EXPECT_EQ(sel["dated_schedule"].size(), 4u);
    EXPECT_EQ(pick(json::array(), "todo", 10, schedule)["selected"], json::array());
    json stamped = schedule;
    stamped[1]["last_shown"] = {{"key", sel["selected"][0]["key"]}, {"at", WORK_ATTENTION_NOW - H}};
    EXPECT_EQ(pick(json::array(), "morning_brief", 10, stamped)["selected"].size(), 3u);
    EXPECT_EQ(pick(json::array(), "on_demand", 10, stamped)["selected"].size(), 4u);
}

TEST(MeetingRelevance, PromiseLinksAndKeywordsOtherThanGenericWords) {
    const json item{{"title", "Review the deck"}, {"project", "Budget planning"}, {"promise", {{"meeting_id", "m1"}}}};
    EXPECT_TRUE(is_meeting_relevant("m1", {}, item));
    EXPECT_FALSE(is_meeting_relevant("m2", {"review"}, item));
    EXPECT_TRUE(is_meeting_relevant("m2", {"budget"}, item));
    EXPECT_FALSE(is_meeting_relevant("m2", {"Budget"}, item)) << "keywords are compared as given";
    EXPECT_TRUE(is_appointment_schedule("Book: APPOINTMENT SCHEDULE: slots", "  "));
    EXPECT_FALSE(is_appointment_schedule("Book: appointment schedule: slots", "Mira"));
}

TEST(Bookkeeping, StampsReachedLinesAndReadsThemBack) {
    db::testing::TempDir dir;
    auto c = db::Connection::open(dir / "t.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::schema::migrate(*c));
    const json meta = json::parse(R"({"attention_selection":[
        {"id":"a","text":"Send the report — due today.","key":"a:1:deadline_near","reason":"deadline_near"},
        {"id":"b","text":"Not delivered."},
        {"id":"c","text":""},
        {"text":"no id"},
        "not an object"]})");
    ASSERT_TRUE(record_shown(*c, meta, "Hi! Send the report — due today. Bye", 500));
    ASSERT_TRUE(record_shown(*c, json::object(), "x", 1));
    ASSERT_TRUE(record_shown(*c, json{{"attention_selection", "x"}}, "x", 1));
    EXPECT_EQ(db::testing::strings(*c, "SELECT key||'='||value FROM meta WHERE key LIKE 'work_attention:%' ORDER BY key"),
              (std::vector<std::string>{R"(work_attention:a={"at":500,"key":"a:1:deadline_near","reason":"deadline_near"})",
                                        R"(work_attention:c={"at":500,"key":null,"reason":null})"}));
    ASSERT_TRUE(record_shown(*c, meta, "Send the report — due today.", 900));
    EXPECT_EQ(db::testing::strings(*c, "SELECT CAST(json_extract(value,'$.at') AS TEXT) FROM meta WHERE key='work_attention:a'"),
              std::vector<std::string>{"900"});

    // A to-do due soon is selected; once its line was delivered it rests.
    db::testing::exec(*c, "INSERT INTO todos(todo_id,text,created_at) VALUES(7,'Send the report'," +
                              std::to_string(WORK_ATTENTION_NOW - H) + ")");
    db::testing::exec(*c, "INSERT INTO meta(key,value) VALUES('work_settings:todo:7','{\"due_at\":" +
                              std::to_string(WORK_ATTENTION_NOW + H) + "}')");
    executive::WorkServices services;
    services.settings = [](db::Connection& c, std::string_view id) -> Result<json> {
        auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key='work_settings:'||?1"));
        TW_TRY(st.bind(1, id));
        if (!TW_TRY(st.step())) return json::object();
        return json::parse(TW_TRY(st.text(0)));
    };
    services.todo_revision = [](db::Connection&, std::int64_t) -> Result<std::int64_t> { return 3; };
    auto first = load_with_last_shown(*c, services, WORK_ATTENTION_NOW, "morning_brief", 4, utc());
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ((*first)["selected"].size(), 1u);
    const json entry = (*first)["selected"][0];
    EXPECT_EQ(entry["key"], "todo:7:3:deadline_near");
    EXPECT_FALSE((*first)["work"][0].contains("last_shown"));
    ASSERT_TRUE(record_shown(*c, json{{"attention_selection", (*first)["selected"]}}, entry["text"].get<std::string>(), WORK_ATTENTION_NOW));
    auto second = load_with_last_shown(*c, services, WORK_ATTENTION_NOW + 60, "morning_brief", 4, utc());
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["selected"], json::array());
    db::testing::exec(*c, "UPDATE meta SET value='not json' WHERE key='work_attention:todo:7'");
    auto third = load_with_last_shown(*c, services, WORK_ATTENTION_NOW + 60, "morning_brief", 4, utc());
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)["selected"].size(), 1u);

    const json entries = json::parse(R"([{"text":"One sentence."},{"text":5}])");
    EXPECT_EQ(selection_bullets(&entries), std::vector<std::string>{"\u2022 One sentence."});
    EXPECT_TRUE(selection_bullets(nullptr).empty());
}


TEST(CheckinPlanning, OneItemPerDayNarrowedWithItsPromiseAndMeeting) {
    db::testing::TempDir dir;
    auto c = db::Connection::open(dir / "t.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::schema::migrate(*c));
    // A promise due in an hour, tied to a meeting, and a to-do due in two.
    db::testing::exec(*c, "INSERT INTO open_loops(loop_id,summary,source_kind,first_seen_at,last_seen_at,due_at,"
                          "confirmed_at,promise_json) VALUES('loop-1','Call Ada back','promise'," +
                              std::to_string(WORK_ATTENTION_NOW - D) + "," + std::to_string(WORK_ATTENTION_NOW - D) + "," + std::to_string(WORK_ATTENTION_NOW + H) + "," +
                              std::to_string(WORK_ATTENTION_NOW - H) + ",'{\"revision\":4,\"meeting_id\":\"m1\"}')");
    db::testing::exec(*c, "INSERT INTO todos(todo_id,text,created_at) VALUES(7,'Send the report'," + std::to_string(WORK_ATTENTION_NOW - H) + ")");
    db::testing::exec(*c, "INSERT INTO meta(key,value) VALUES('work_settings:todo:7','{\"due_at\":" +
                              std::to_string(WORK_ATTENTION_NOW + 2 * H) + "}')");
    executive::WorkServices services;
    services.settings = [](db::Connection& c, std::string_view id) -> Result<json> {
        auto st = TW_TRY(c.prepare("SELECT value FROM meta WHERE key='work_settings:'||?1"));
        TW_TRY(st.bind(1, id));
        if (!TW_TRY(st.step())) return json::object();
        return json::parse(TW_TRY(st.text(0)));
    };
    services.todo_revision = [](db::Connection&, std::int64_t) -> Result<std::int64_t> { return 3; };

    std::vector<CheckinNudge> stored;
    bool refuse = false;
    std::optional<std::int64_t> meeting_start = WORK_ATTENTION_NOW + 600;
    CheckinStore store;
    store.exists_with_dedupe_key = [&](db::Connection&, std::string_view key) -> Result<bool> {
        return std::any_of(stored.begin(), stored.end(), [&](const CheckinNudge& n) { return n.dedupe_key == key; });
    };
    store.enqueue = [&](db::Connection&, const CheckinNudge& n) -> Result<bool> {
        if (refuse) return false;
        stored.push_back(n);
        return true;
    };
    store.active_meeting_start = [&](db::Connection&, std::string_view id) -> Result<std::optional<std::int64_t>> {
        EXPECT_EQ(id, "m1");
        return meeting_start;
    };
    int ids = 0;
    store.new_id = [&] { return "n" + std::to_string(++ids); };
    auto plan = [&](std::int64_t now, std::string_view kind, bool promise_only) {
        auto selection = checkin_selection(*c, services, now, utc());
        EXPECT_TRUE(selection) << selection.error().to_string();
        if (!selection) return false;
        auto r = plan_checkin_nudge(*c, *selection, store, now, kind, promise_only);
        EXPECT_TRUE(r) << r.error().to_string();
        return r && *r;
    };

    // The promise first, as a follow-up.
    ASSERT_TRUE(plan(WORK_ATTENTION_NOW, "promise_followup", true));
    ASSERT_EQ(stored.size(), 1u);
    const CheckinNudge& f = stored[0];
    EXPECT_EQ(f.kind, "promise_followup");
    EXPECT_EQ(f.title, "Work check-in");
    EXPECT_EQ(f.body, "");
    EXPECT_EQ(f.deep_link, "chat");
    EXPECT_EQ(f.status, "pending");
    EXPECT_EQ(f.scheduled_for, WORK_ATTENTION_NOW);
    const json meta = json::parse(f.meta_json);
    EXPECT_EQ(meta["reason"], "executive_work");
    EXPECT_EQ(meta["loop_id"], "loop-1");
    EXPECT_EQ(meta["revision"], 4);
    EXPECT_EQ(meta["meeting_id"], "m1");
    EXPECT_EQ(meta["meeting_start"], WORK_ATTENTION_NOW + 600);
    EXPECT_EQ(meta["expires_at"], WORK_ATTENTION_NOW + H);  // the entry expires with its deadline
    EXPECT_EQ(meta["event_versions"], json::array());
    const json& packet = meta["executive_packet"];
    ASSERT_EQ(packet["selected"].size(), 1u);
    ASSERT_EQ(packet["work"].size(), 1u);
    EXPECT_EQ(packet["work"][0]["id"], "loop-1");
    EXPECT_EQ(packet["dated_schedule"], json::array());
    EXPECT_EQ(f.dedupe_key, "executive:" + packet["selected"][0]["key"].get<std::string>() + ":" + std::to_string(WORK_ATTENTION_NOW / D));
    EXPECT_EQ(meta["attention_selection"], packet["selected"]);

    // The same day's check-in passes the promise over whatever its kind.
    ASSERT_TRUE(plan(WORK_ATTENTION_NOW + 60, "work_checkin", false));
    ASSERT_EQ(stored.size(), 2u);
    const json second = json::parse(stored[1].meta_json);
    EXPECT_EQ(second["executive_packet"]["work"][0]["id"], "todo:7");
    EXPECT_FALSE(second.contains("loop_id"));
    EXPECT_EQ(second["expires_at"], WORK_ATTENTION_NOW + 60 + H);
    // Nothing left today; a refused nudge is an ordinary false.
    EXPECT_FALSE(plan(WORK_ATTENTION_NOW + 120, "work_checkin", false));
    stored.clear();
    refuse = true;
    EXPECT_FALSE(plan(WORK_ATTENTION_NOW, "work_checkin", false));
    // Only promises were asked for and the meeting is over: no meeting.
    refuse = false;
    meeting_start.reset();
    ASSERT_TRUE(plan(WORK_ATTENTION_NOW, "promise_followup", true));
    EXPECT_FALSE(json::parse(stored.back().meta_json).contains("meeting_id"));
}

}  // namespace
}  // namespace tarnwick::work_attention
