// The planning pass after an attention pass on a real database with the
// nudge store: ticked promises close, follow-ups that lost their ground are
// withdrawn, stale loops age, and at most one work check-in is raised.
#include "daemon/attention/tasks.h"

#include <gtest/gtest.h>

#include "daemon/attention/plan_fixture.h"

namespace tarnwick::tasks {
namespace {

using attention::testing::NOW;
using nlohmann::json;

class PlanningPass : public attention::testing::PlanDb {
protected:
    void SetUp() override {
        PlanDb::SetUp();
        services.plan_checkin_nudge = [this](db::Connection&, std::int64_t, std::string_view kind,
                                             bool promise_only) -> Result<bool> {
            planned.push_back(std::string(kind) + (promise_only ? "/promises" : ""));
            return kind == "work_checkin" && checkin_stores;
        };
    }
    void pass(std::int64_t now = NOW, bool briefs = true) {
        auto r = plan_meeting_and_checkin_nudges(conn, now, me, briefs, services);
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

    std::vector<std::string> planned;
    bool checkin_stores = false;
};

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

}  // namespace
}  // namespace tarnwick::tasks
