// The planning pass after an attention pass on a real database with the
// nudge store: ticked promises close, follow-ups that lost their ground are
// withdrawn, stale loops age, and at most one work check-in is raised.
#include "daemon/attention/tasks.h"

#include <gtest/gtest.h>

#include <future>

#include "daemon/attention/plan_fixture.h"
#include "daemon/db/open.h"
#include "daemon/db/pool.h"
#include "daemon/loops/promises.h"
#include "daemon/loops/routes.h"
#include "daemon/loops/store.h"
#include "daemon/promises/work_admission.h"

namespace tarnwick::tasks {
namespace {

using attention::testing::NOW;
using nlohmann::json;

class PlanningPass : public attention::testing::PlanDb {
protected:
    void SetUp() override {
        PlanDb::SetUp();
        auto opened = db::open(dir / "t.db");
        ASSERT_TRUE(opened) << opened.error().to_string();
        pool = std::move(*opened);
        services.checkin_selection = [](db::Connection&, std::int64_t now) -> Result<json> {
            return json{{"now", now}};
        };
        services.plan_checkin_nudge = [this](db::Connection&, const json& selection, std::int64_t now,
                                             std::string_view kind, bool promise_only) -> Result<bool> {
            EXPECT_EQ(selection, (json{{"now", now}}));
            planned.push_back(std::string(kind) + (promise_only ? "/promises" : ""));
            return kind == "work_checkin" && checkin_stores;
        };
    }
    void pass(std::int64_t now = NOW, bool briefs = true) {
        auto r = plan_meeting_and_checkin_nudges(*pool, now, me, briefs, services);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void loop(const std::string& id, const std::string& cols, const std::string& vals) {
        exec("INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at" + cols + ") VALUES('" + id +
             "','Loop " + id + "',1" + vals + ")");
    }
    void ledger(std::int64_t hour, const std::string& app, const std::string& domain, double seconds) {
        exec("INSERT INTO time_ledger(hour_ts,app,domain,seconds) VALUES(" + std::to_string(hour) + ",'" + app +
             "','" + domain + "'," + std::to_string(seconds) + ")");
    }
    std::string loop_state(const std::string& id) {
        return text("SELECT status || ' ' || state_revision || ' ' || COALESCE(json_extract(promise_json,'$.revision'),"
                    "'-') || ' ' || COALESCE(json_extract(promise_json,'$.user_status_at'),'-') FROM open_loops "
                    "WHERE loop_id='" + id + "'");
    }

    std::shared_ptr<db::Db> pool;
    std::vector<std::string> planned;
    bool checkin_stores = false;
};

// The selection lists every obligation, which takes long with a long to-do
// list: while it is worked out, other writers must get the writer at once.
TEST_F(PlanningPass, TheWorkSelectionIsWorkedOutWithoutHoldingTheWriter) {
    int selections = 0;
    services.checkin_selection = [&](db::Connection& c, std::int64_t now) -> Result<json> {
        ++selections;
        EXPECT_TRUE(c.query_int("PRAGMA query_only").value_or(0) == 1) << "the selection is read on a reader";
        // A capture write arriving now: it must not wait for the pass.
        auto write = std::async(std::launch::async, [&] {
            return pool->write([&](db::Connection& w) {
                return w.exec("INSERT INTO todos(text,created_at) VALUES('added meanwhile'," + std::to_string(now) + ")");
            });
        });
        EXPECT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the writer was held while the selection was worked out";
        write.wait();
        return json{{"now", now}};
    };
    pass();
    EXPECT_EQ(selections, 2);
    EXPECT_EQ(planned, (std::vector<std::string>{"promise_followup/promises", "work_checkin"}));
    EXPECT_EQ(db::testing::count(conn, "SELECT COUNT(*) FROM todos WHERE text='added meanwhile'"), 2);
}

TEST_F(PlanningPass, TickedPromisesCloseAndFollowupsWithoutGroundAreWithdrawn) {
    exec("INSERT INTO todos(todo_id,text,done,created_at) VALUES(1,'ticked',1,1),(2,'open',0,1)");
    const std::string n = std::to_string(NOW);
    loop("ticked", ",promise_json,todo_id,state_revision", "," + n + ",'{\"attention_id\":\"a1\",\"revision\":2}',1,4");
    loop("unticked", ",promise_json,todo_id", "," + n + ",'{\"attention_id\":\"a2\",\"revision\":5}',2");
    loop("plain", ",todo_id", "," + n + ",1");
    event({.id = "m1", .title = "Budget sync", .starts_at = NOW + 7200, .participants = "Bo"});
    const auto followup = [&](const std::string& id, const std::string& status, json meta) {
        nudge(id, "promise_followup", status, meta.dump());
    };
    followup("f-ok", "pending", {{"expires_at", NOW + 100}, {"loop_id", "unticked"}, {"revision", 5}});
    followup("f-expired", "ready", {{"expires_at", NOW}, {"loop_id", "unticked"}, {"revision", 5}});
    followup("f-revised", "pending", {{"expires_at", NOW + 100}, {"loop_id", "unticked"}, {"revision", 4}});
    followup("f-closed", "processing", {{"expires_at", NOW + 100}, {"loop_id", "ticked"}, {"revision", 2}});
    followup("f-meeting", "pending", {{"expires_at", NOW + 100}, {"loop_id", "unticked"}, {"revision", 5},
                                      {"meeting_id", "m1"}, {"meeting_start", NOW + 7200}});
    followup("f-moved", "pending", {{"expires_at", NOW + 100}, {"loop_id", "unticked"}, {"revision", 5},
                                    {"meeting_id", "m1"}, {"meeting_start", NOW + 3600}});
    followup("f-shown", "seen", {{"expires_at", NOW}, {"loop_id", "unticked"}, {"revision", 5}});
    followup("f-broken", "pending", "not json");
    pass();
    EXPECT_EQ(loop_state("ticked"), "done 5 3 " + n);
    EXPECT_EQ(loop_state("unticked"), "open 0 5 -");
    EXPECT_EQ(loop_state("plain"), "open 0 - -");
    struct Want {
        const char* id;
        const char* status;
    } wants[] = {{"f-ok", "pending"},     {"f-expired", "dismissed"}, {"f-revised", "dismissed"},
                 {"f-closed", "dismissed"}, {"f-meeting", "pending"},  {"f-moved", "dismissed"},
                 {"f-shown", "seen"},       {"f-broken", "dismissed"}};
    for (const auto& w : wants) EXPECT_EQ(status_of(w.id), w.status) << w.id;
    EXPECT_EQ(planned.front(), "promise_followup/promises");
}

TEST_F(PlanningPass, StaleLoopsAgeByTheirKindButNotNearADueTime) {
    const auto ago = [](std::int64_t s) { return "," + std::to_string(NOW - s); };
    struct Case {
        const char* id;
        std::string cols, vals;
        const char* status;
    } cases[] = {
        {"three-days", "", ago(259201), "aged"},
        {"recent", "", ago(259199), "open"},
        {"same-day", ",source_kind", ago(86401) + ",'task_same_day'", "aged"},
        {"project-young", ",kind", ago(259201) + ",'project'", "open"},
        {"project-old", ",kind", ago(2592001) + ",'project'", "aged"},
        {"observed", ",source_kind", ago(9999999) + ",'task_observed'", "open"},
        {"due-yesterday-ish", ",due_at", ago(9999999) + ago(43200), "open"},
        {"due-tomorrow", ",due_at", ago(9999999) + "," + std::to_string(NOW + 86400), "open"},
        {"due-long-ago", ",due_at", ago(259201) + ago(2 * 86400), "aged"},
        {"merged", ",canonical_id", ago(9999999) + ",'three-days'", "open"},
    };
    for (const auto& c : cases) loop(c.id, c.cols, c.vals);
    pass();
    for (const auto& c : cases)
        EXPECT_EQ(text(std::string("SELECT status FROM open_loops WHERE loop_id='") + c.id + "'"), c.status) << c.id;
}

TEST_F(PlanningPass, OneCheckInAfterTheLatestMeetingThatJustEnded) {
    const auto ended = [&](const std::string& id, std::int64_t ago) {
        event({.id = id, .title = "Meeting " + id, .starts_at = NOW - ago - 1800, .participants = "Bo",
               .ends_at = NOW - ago});
    };
    ended("twenty", 1200);
    ended("ten", 600);
    ended("fresh", 120);
    ended("old", 3660);
    ledger(NOW - NOW % 3600, "Thunderbird", "", 9000);
    pass();
    const std::string key = "after_meeting:ten:" + std::to_string(NOW - 600);
    EXPECT_EQ(stored("work_checkin"), std::vector<std::string>{key});
    const json meta = {{"ends_at", NOW - 600}, {"expires_at", NOW + 3000}, {"item_id", "ten"},
                       {"reason", "after_meeting"}, {"title", "Meeting ten"}};
    EXPECT_EQ(text("SELECT title || '|' || body || '|' || COALESCE(deep_link,'-') || '|' || meta_json FROM nudges "
                   "WHERE dedupe_key='" + key + "'"),
              "Follow up on Meeting ten||-|" + meta.dump());
    // The check-in of this pass was the after-meeting one: no planned one.
    EXPECT_EQ(planned, std::vector<std::string>{"promise_followup/promises"});

    // Within 90 minutes of it no check-in of any sort is raised.
    planned.clear();
    pass(NOW + 60);
    EXPECT_EQ(stored("work_checkin").size(), 1u);
    EXPECT_EQ(planned, std::vector<std::string>{"promise_followup/promises"});
}

TEST_F(PlanningPass, EmailTimeRaisesOneCheckInADayUnlessAPlannedOneWasStored) {
    const std::int64_t hour = NOW - NOW % 3600;
    ledger(hour, "Thunderbird", "", 3000);
    ledger(hour - 5 * 3600, "Firefox", "mail.google.com", 4200);
    ledger(hour - 6 * 3600, "Thunderbird", "", 5000);  // before the window
    ledger(hour, "Code", "", 9000);                     // not e-mail
    checkin_stores = true;
    pass();
    EXPECT_TRUE(stored("work_checkin").empty()) << "a planned check-in was stored, the e-mail check is skipped";

    checkin_stores = false;
    pass();
    const std::string key = "email_time:" + std::to_string(NOW / 86400);
    ASSERT_EQ(stored("work_checkin"), std::vector<std::string>{key});
    const json meta = {{"email_minutes", 120}, {"expires_at", NOW + 3600}, {"reason", "time_pattern"},
                       {"window_end", NOW}, {"window_start", hour - 18000}};
    EXPECT_EQ(text("SELECT meta_json FROM nudges WHERE dedupe_key='" + key + "'"), meta.dump());
    EXPECT_EQ(text("SELECT title FROM nudges WHERE dedupe_key='" + key + "'"), "A check on your email time");
    // Later the same day, past the gap: not again.
    pass(NOW + 2 * 5400);
    EXPECT_EQ(stored("work_checkin").size(), 1u);
}

TEST_F(PlanningPass, AFullCheckInBudgetStillLeavesTheMeetingBriefs) {
    for (int i = 0; i < 3; ++i)
        nudge("c" + std::to_string(i), "work_checkin", "ready", "{}", NOW - 20000 + i * 6000);
    event({.id = "done", .title = "Retro", .starts_at = NOW - 2400, .participants = "Bo", .ends_at = NOW - 600});
    event({.id = "next", .title = "Design review", .starts_at = NOW + 300, .participants = "Bo"});
    pass();
    EXPECT_EQ(stored("work_checkin"), (std::vector<std::string>{"c0", "c1", "c2"}));
    EXPECT_EQ(planned, std::vector<std::string>{"promise_followup/promises"});
    EXPECT_EQ(stored("meeting_prep"), std::vector<std::string>{"meeting_prep:next:" + std::to_string(NOW + 300)});
}

class CheckinPacket : public attention::testing::PlanDb {
protected:
    void SetUp() override {
        PlanDb::SetUp();
        sources.recheck.loop_checkin_current = [](db::Connection&, std::optional<std::string_view> id,
                                                  std::optional<std::int64_t>, std::optional<std::int64_t>,
                                                  std::optional<std::int64_t>) -> Result<bool> { return id.has_value(); };
        sources.recheck.deferred_until = [](db::Connection&, std::string_view) -> Result<std::optional<std::int64_t>> {
            return std::nullopt;
        };
        sources.report.list_open_promises = [](db::Connection& c, std::string_view q, bool closed) {
            return loops::list_open_promises(c, q, closed);
        };
        sources.report.admitted = [](db::Connection& c, std::string_view id) -> Result<bool> {
            return !TW_TRY(work_admission::check_loop(c, id)).has_value();
        };
        sources.report.open_todos = [](db::Connection& c) -> Result<json> {
            auto listed = TW_TRY(loops::list_todos(c, 0));
            return std::move(listed["todos"]);
        };
        sources.open_loop_record = [](db::Connection& c, std::string_view id) -> Result<std::optional<json>> {
            for (const auto& l : TW_TRY(loops::list_open_loops(c, 100)))
                if (l.loop_id == id) return std::optional<json>(loops::loop_record_json(l));
            return std::optional<json>();
        };
    }
    // Stores the check-in, then asks for its packet with the meta as handed in.
    Result<std::string> packet(const std::string& id, const json& meta) {
        nudge(id, "work_checkin", "processing", meta.dump());
        return build_work_checkin_packet(conn, sources, id, meta.dump(), NOW);
    }
    void loop_row(const std::string& id, std::int64_t seen = NOW - 100) {
        exec("INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,source_kind) VALUES('" + id +
             "','Send the figures'," + std::to_string(seen) + "," + std::to_string(seen) + ",'task_observed')");
    }
    CheckinSources sources;
};

TEST_F(CheckinPacket, EachReasonGetsItsContextAndNote) {
    const std::int64_t later = NOW + 600;
    // Time pattern: the note alone, the trigger re-sorted.
    auto time = packet("t", json::parse(R"({"window_end":1,"reason":"time_pattern","expires_at":)" +
                                        std::to_string(later) + R"(,"email_minutes":130})"));
    ASSERT_TRUE(time) << time.error().to_string();
    EXPECT_EQ(*time, R"({"context":{"note":")" + std::string(kTimePatternNote) + R"("},"now":)" +
                         std::to_string(NOW) + R"(,"trigger":{"email_minutes":130,"expires_at":)" +
                         std::to_string(later) + R"(,"reason":"time_pattern","window_end":1}})");

    // A hand-entered task without its task: null.
    auto manual = packet("m", {{"reason", "manual_task"}, {"expires_at", later}});
    ASSERT_TRUE(manual) << manual.error().to_string();
    EXPECT_EQ(json::parse(*manual)["context"], json({{"note", kManualTaskNote}, {"task", nullptr}}));

    // An observed task: the open loop as the loop store writes it.
    loop_row("l1");
    auto task = packet("k", {{"reason", "task"}, {"loop_id", "l1"}, {"expires_at", later}});
    ASSERT_TRUE(task) << task.error().to_string();
    const json ctx = json::parse(*task)["context"];
    EXPECT_EQ(ctx["note"], kTaskNote);
    EXPECT_EQ(ctx["task"]["loop_id"], "l1");

    // After a meeting: the attention report for its title.
    event({.id = "retro", .title = "Sprint retro", .starts_at = NOW - 2400, .participants = "Bo", .ends_at = NOW - 600});
    auto after = packet("a", {{"reason", "after_meeting"}, {"item_id", "retro"}, {"ends_at", NOW - 600},
                              {"title", "Sprint retro"}, {"expires_at", later}});
    ASSERT_TRUE(after) << after.error().to_string();
    const json observed = json::parse(*after)["context"]["observed_context"];
    EXPECT_EQ(json::parse(*after)["context"]["note"], kAfterMeetingNote);
    ASSERT_EQ(observed["items"].size(), 1u);
    EXPECT_EQ(observed["items"][0]["id"], "retro");

    // An executive-view check-in is its stored packet alone.
    auto exec_none = packet("e0", {{"reason", "executive_work"}, {"expires_at", later}});
    ASSERT_TRUE(exec_none) << exec_none.error().to_string();
    EXPECT_EQ(*exec_none, "null");
    auto exec_one = packet("e1", {{"reason", "executive_work"}, {"expires_at", later},
                                  {"executive_packet", {{"work", json::array()}, {"clock", 5}}}});
    ASSERT_TRUE(exec_one) << exec_one.error().to_string();
    EXPECT_EQ(*exec_one, R"({"clock":5,"work":[]})");
}

TEST_F(CheckinPacket, StaleUnknownAndMissingTasksAreRefused) {
    const std::int64_t later = NOW + 600;
    for (int i = 0; i < 101; ++i) loop_row("l" + std::to_string(i), NOW - 1000 + i);
    struct Case {
        std::string id;
        json meta;
        std::string error;
    } cases[] = {
        {"lapsed", {{"reason", "time_pattern"}, {"expires_at", NOW}}, "check-in no longer relevant"},
        {"gone-meeting", {{"reason", "after_meeting"}, {"item_id", "none"}, {"ends_at", 1}, {"expires_at", later}},
         "check-in no longer relevant"},
        // Open, but only the 101st most recently seen.
        {"old-loop", {{"reason", "task"}, {"loop_id", "l0"}, {"expires_at", later}}, "task not available"},
        {"no-loop", {{"reason", "task"}, {"loop_id", "nowhere"}, {"expires_at", later}}, "task not available"},
        // A reason the relevance check does not know never holds.
        {"cased", {{"reason", "Task"}, {"expires_at", later}}, "check-in no longer relevant"},
    };
    for (const auto& c : cases) {
        auto r = packet(c.id, c.meta);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message(), c.error) << c.id;
    }
    // The packet is built from the trigger as handed in: a stored check-in
    // that still holds, handed in with a reason of another letter case.
    nudge("y", "work_checkin", "processing", json({{"reason", "time_pattern"}, {"expires_at", later}}).dump());
    auto unknown = build_work_checkin_packet(conn, sources, "y", R"({"reason":"Task"})", NOW);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown work check-in");
    auto broken = build_work_checkin_packet(conn, sources, "y", "not json", NOW);
    EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace tarnwick::tasks
