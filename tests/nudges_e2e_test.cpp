// End-to-end: the real daemon with the fake model server and a nudge clock
// started at a chosen instant. A morning brief is queued at its time,
// written, reviewed and listed as ready, then claimed once; a daily reminder
// the user set up fires as a nudge.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/test_daemon.h"

namespace {

using tarnwick::testing::DaemonHome;
using tarnwick::testing::TestDaemon;
using tarnwick::testing::eventually;

// Friday 2027-01-15 08:44:58 UTC.
constexpr std::int64_t kStart = 1799971200 + 8 * 3600 + 44 * 60 + 58;

std::optional<nlohmann::json> get_json(std::uint16_t port, const std::string& path, const std::string& token) {
    auto r = tarnwick::testing::http_get_reply(port, path, token);
    if (!r || r->status != 200) return std::nullopt;
    return nlohmann::json::parse(r->body, nullptr, false);
}

std::optional<nlohmann::json> post_json(std::uint16_t port, const std::string& path, const std::string& token,
                                        const nlohmann::json& body) {
    auto r = tarnwick::testing::http_post_reply(port, path, token, body.dump());
    if (!r) return std::nullopt;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200) return nlohmann::json{{"status", r->status}, {"reply", j}};
    return j;
}

std::optional<nlohmann::json> ready_of_kind(std::uint16_t port, const std::string& token, const std::string& kind) {
    auto list = get_json(port, "/nudges/ready-unseen", token);
    if (!list || !list->contains("nudges")) return std::nullopt;
    for (const auto& n : (*list)["nudges"])
        if (n["kind"] == kind) return n;
    return std::nullopt;
}

// Saves the settings the test's `edit` made to the defaults; every path of
// the settings lies in the test's own home.
void save_settings(const DaemonHome& home, const std::function<void(tarnwick::config::Config&)>& edit) {
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.tmp.path().string());
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_STATE_HOME", std::nullopt);
    auto cfg = tarnwick::config::Config::defaults();
    edit(cfg);
    std::filesystem::create_directories(home.data());
    ASSERT_TRUE(tarnwick::config::save_at(cfg, home.data() / "config.toml"));
    ASSERT_TRUE(cfg.db_path.string().starts_with(home.tmp.path().string())) << cfg.db_path;
}

// The daemon on the fake model, its nudge clock started at `clock_start`
// and ticking every 300 ms.
std::map<std::string, std::string> daemon_env(const tarnwick::testing::FakeModelServer& model,
                                              std::int64_t clock_start) {
    return {{"TZ", "UTC"},
            {"TARNWICK_E2E_LLM_BASE_URL", model.base_url()},
            {"TARNWICK_E2E_CLOCK_START", std::to_string(clock_start)},
            {"TARNWICK_E2E_NUDGE_TICK_MS", "300"}};
}

// The morning brief's run: it starts half a minute before the brief is due,
// time enough to give the user tracked work for the brief to speak of.
constexpr std::int64_t kBriefDue = 1799971200 + 8 * 3600 + 45 * 60;
constexpr std::int64_t kBriefRunStart = kBriefDue - 30;

TEST(NudgesE2E, MorningBriefAndDailyReminderReachTheDesktopOnce) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    // One reply that reads both as the agent's message and as the grounding
    // review's verdict.
    model.set_default_text(
        R"({"send":true,"title":"Morning brief","body":"the quarterly report is due today","supported":true,"issues":[]})");
    // The brief's work is checked against the captured text first.
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) {
        return tarnwick::testing::fake_llm::assessment_reply(r.body);
    });
    ASSERT_NO_FATAL_FAILURE(save_settings(home, [](tarnwick::config::Config& cfg) {
        cfg.morning_brief_enabled = true;
        cfg.morning_brief_time = "08:45";
        // The user's own guidance has the model write the brief (without it
        // the brief lists the selected tracked work, and there is none here).
        cfg.morning_brief_prompt = "Lead with deadlines.";
    }));

    TestDaemon d(home, daemon_env(model, kBriefRunStart));
    ASSERT_TRUE(d.port) << d.why();
    const auto port = d.port;
    const std::string token = d.token;
    // A to-do the user wrote down an hour ago, which the brief may mention.
    ASSERT_TRUE(tarnwick::testing::exec(home.database(), "INSERT INTO todos(text, created_at) VALUES ('Finish the quarterly report', " +
                                          std::to_string(kBriefRunStart - 3600) + ");"));

    // The user's daily reminder at 08:00: due at once on this day.
    auto added = post_json(*port, "/rules", token,
                           {{"label", "Stand-up"}, {"prompt", "post the stand-up notes"}, {"schedule_kind", "daily"},
                            {"hour", 8}, {"minute", 0}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : "no reply");
    EXPECT_EQ((*added)["rule_id"].get<std::string>().size(), 36u);

    std::optional<nlohmann::json> brief, reminder;
    ASSERT_TRUE(eventually([&] {
        brief = ready_of_kind(*port, token, "morning_brief");
        reminder = ready_of_kind(*port, token, "scheduled_rule");
        return brief && reminder;
    })) << tarnwick::testing::first_text(home.database(),
                                         "SELECT group_concat(kind || ' ' || status || ' ' || scheduled_for || ' ' || "
                                         "meta_json, '; ') FROM nudges")
                .value_or("no rows")
       << d.out();
    EXPECT_EQ((*brief)["dedupe_key"], "morning_brief:2027-01-15");
    EXPECT_EQ((*brief)["scheduled_for"], kBriefDue);
    EXPECT_EQ((*brief)["body"], "the quarterly report is due today");
    // The user's tracked work was checked against the captured text first.
    bool assessed = false;
    for (const auto& r : model.requests()) assessed |= r.body.find("Review exactly 1 claims") != std::string::npos;
    EXPECT_TRUE(assessed);
    EXPECT_EQ((*reminder)["dedupe_key"], "rule:" + (*added)["rule_id"].get<std::string>() + ":2027-01-15");
    EXPECT_EQ((*reminder)["title"], "Morning brief");  // the model's title for the reminder too
    // Each was written by the model and reviewed: agent and review calls.
    EXPECT_GE(model.request_count(), 4u);
    bool reviewed = false;
    for (const auto& r : model.requests())
        reviewed |= r.body.find("Check this proposed executive-assistant message") != std::string::npos;
    EXPECT_TRUE(reviewed);

    const std::string id = (*brief)["nudge_id"];
    // The brief's conversation so far; showing the brief folds it into memory.
    const std::string thread = "nudge-" + id;
    ASSERT_TRUE(post_json(*port, "/chat/record", token,
                          {{"role", "assistant"}, {"content", "The report is due today."}, {"thread_id", thread}}));
    const std::string consumed = "SELECT folded FROM chat_turns WHERE thread_id = '" + thread + "'";
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), consumed.c_str()), "0");
    auto first = post_json(*port, "/nudges/mark-seen", token, {{"id", id}, {"rendered_text", "the report is due"}});
    auto second = post_json(*port, "/nudges/mark-seen", token, {{"id", id}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (nlohmann::json{{"claimed", true}, {"ok", true}}));
    EXPECT_EQ(*second, (nlohmann::json{{"claimed", false}, {"ok", true}}));
    EXPECT_TRUE(eventually([&] { return tarnwick::testing::first_text(home.database(), consumed.c_str()) == "1"; }))
        << "the shown nudge's conversation was not folded";
    auto bad = post_json(*port, "/nudges/mark-seen", token, {{"id", id}, {"rendered_text", "  "}});
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["status"], 400);
    EXPECT_FALSE(ready_of_kind(*port, token, "morning_brief"));
    auto history = get_json(*port, "/nudges/history", token);
    ASSERT_TRUE(history);
    ASSERT_EQ((*history)["messages"].size(), 1u);
    EXPECT_EQ((*history)["messages"][0]["text"], "the report is due");
    EXPECT_EQ((*history)["messages"][0]["fidelity"], "rendered");

    // The rule is listed with its firing recorded; disabling hides it.
    auto rules = get_json(*port, "/rules", token);
    ASSERT_TRUE(rules);
    ASSERT_EQ((*rules)["rules"].size(), 1u);
    EXPECT_TRUE((*rules)["rules"][0]["last_fired_at"].is_number());
    post_json(*port, "/rules/toggle", token, {{"rule_id", (*added)["rule_id"]}, {"enabled", false}});
    EXPECT_TRUE((*get_json(*port, "/rules", token))["rules"].empty());
    EXPECT_EQ((*get_json(*port, "/rules?include_disabled=1", token))["rules"].size(), 1u);
    auto refused = post_json(*port, "/rules", token, {{"label", ""}, {"prompt", ""}, {"schedule_kind", "daily"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 400);  // the caller's mistake, said as such

    // The tour is armed once.
    auto armed = post_json(*port, "/feature-tour/arm", token, nlohmann::json::object());
    auto again = post_json(*port, "/feature-tour/arm", token, nlohmann::json::object());
    ASSERT_TRUE(armed && again);
    EXPECT_EQ((*armed)["newly_armed"], true);
    EXPECT_EQ((*again)["newly_armed"], false);
    EXPECT_EQ((*again)["armed_at"], (*armed)["armed_at"]);
    auto tour = get_json(*port, "/feature-tour", token);
    ASSERT_TRUE(tour);
    EXPECT_EQ((*tour)["steps"].size(), 7u);
}

}  // namespace

namespace {

// A meeting about to start: its preparation brief is written from the
// meeting's context document, with the mail that mentions its participant.
TEST(NudgesE2E, AMeetingBriefIsWrittenFromItsContextDocument) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    model.set_default_text(
        R"({"send":true,"title":"Before Budget review","body":"Mira sent the figures","supported":true,"issues":[]})");
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) {
        return tarnwick::testing::fake_llm::assessment_reply(r.body);
    });
    ASSERT_NO_FATAL_FAILURE(
        save_settings(home, [](tarnwick::config::Config& cfg) { cfg.meeting_briefs_enabled = true; }));
    TestDaemon d(home, daemon_env(model, kStart));
    ASSERT_TRUE(d.port) << d.why();
    const auto port = d.port;
    const std::string token = d.token;
    const std::string starts = std::to_string(kStart + 600), seen = std::to_string(kStart - 3600);
    ASSERT_TRUE(tarnwick::testing::exec(home.database(),
                     "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES"
                     "('cal','Budget review 09:55','Google Calendar','Calendar'," + seen + "," + seen + "),"
                     "('mail','Mira Holt: the budget figures are attached','Thunderbird','Inbox'," + seen + "," + seen +
                     ");"
                     "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,"
                     "status,source_snapshot_id,observed_at,updated_at) VALUES('evt-1','event','Budget review',"
                     "'Mira Holt','Budget review','Budget review 09:55'," + starts + "," + starts + "+1800,'active',"
                     "'cal'," + seen + "," + seen + ");"))
        << "seeding failed";

    std::optional<nlohmann::json> brief;
    ASSERT_TRUE(eventually([&] {
        brief = ready_of_kind(*port, token, "meeting_prep");
        return brief.has_value();
    })) << tarnwick::testing::first_text(home.database(),
                                         "SELECT group_concat(kind || ' ' || status || ' ' || meta_json, '; ') FROM nudges")
                .value_or("no rows")
       << d.out();
    EXPECT_EQ((*brief)["body"], "Mira sent the figures");
    // The planner raised exactly one brief for the meeting, ten minutes
    // before it starts, however many ticks went by.
    EXPECT_EQ((*brief)["dedupe_key"], "meeting_prep:evt-1:" + starts);
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), "SELECT COUNT(*) FROM nudges WHERE kind='meeting_prep'"),
              "1");
    // The model was shown the meeting's context document, with the mail.
    bool with_context = false;
    for (const auto& r : model.requests())
        with_context |= r.body.find("target_item_id") != std::string::npos &&
                        r.body.find("the budget figures are attached") != std::string::npos;
    EXPECT_TRUE(with_context);
}

}  // namespace

namespace {

// A to-do the user marked as a priority is put in front of the user by the
// morning brief: the brief's model request carries it, the stored nudge
// records what it selected and the versions it relied on, and showing the
// brief stamps the item as shown so the next selection holds it back.
TEST(NudgesE2E, AMorningBriefSpeaksOfTrackedWorkAndMarksItShown) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    ASSERT_NO_FATAL_FAILURE(save_settings(home, [](tarnwick::config::Config& cfg) {
        cfg.morning_brief_enabled = true;
        cfg.morning_brief_time = "08:45";
    }));
    // The brief falls due 20 seconds after the start: time to add the to-do.
    const std::int64_t start = kStart - 18;
    TestDaemon d(home, daemon_env(model, start));
    ASSERT_TRUE(d.port) << d.why();
    const auto port = d.port;
    const std::string token = d.token;

    auto added = post_json(*port, "/todos/add", token, {{"text", "Renew the office lease"}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : "no reply");
    const std::string item = "todo:" + std::to_string((*added)["todo_id"].get<std::int64_t>());
    const auto created = tarnwick::testing::first_text(home.database(), "SELECT created_at FROM todos");
    ASSERT_TRUE(created);
    auto marked = post_json(*port, "/work/update", token,
                            {{"id", item},
                             {"action", "annotate"},
                             {"revision", std::stoll(*created)},
                             {"settings", {{"priority", 2}}}});
    ASSERT_TRUE(marked && (*marked)["ok"] == true) << (marked ? marked->dump() : "no reply");
    // The model's review of the selected statements keeps the to-do; the
    // evidence review supports the user's own to-do.
    model.set_default_text(nlohmann::json{{"allow_ids", {item}}}.dump());
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) {
        return tarnwick::testing::fake_llm::assessment_reply(r.body);
    });
    ASSERT_FALSE(tarnwick::testing::first_text(home.database(), "SELECT 1 FROM nudges WHERE kind='morning_brief' "
                                                                "AND status!='pending'"))
        << "the brief was written before the to-do existed; the daemon started too slowly";

    std::optional<nlohmann::json> brief;
    ASSERT_TRUE(eventually([&] {
        brief = ready_of_kind(*port, token, "morning_brief");
        return brief.has_value();
    })) << tarnwick::testing::first_text(home.database(),
                                         "SELECT group_concat(kind || ' ' || status || ' ' || meta_json, '; ') FROM nudges")
                .value_or("no rows")
       << d.out();
    bool asked_with_item = false;
    for (const auto& r : model.requests()) asked_with_item |= r.body.find("Renew the office lease") != std::string::npos;
    EXPECT_TRUE(asked_with_item) << "the brief's model request did not carry the to-do";

    const std::string id = (*brief)["nudge_id"];
    const std::string meta_sql = "SELECT meta_json FROM nudges WHERE nudge_id='" + id + "'";
    auto meta = nlohmann::json::parse(tarnwick::testing::first_text(home.database(), meta_sql.c_str()).value_or(""),
                                      nullptr, false);
    ASSERT_TRUE(meta.is_object()) << meta_sql;
    ASSERT_TRUE(meta["attention_selection"].is_array() && meta["attention_selection"].size() == 1) << meta.dump();
    const auto& entry = meta["attention_selection"][0];
    EXPECT_EQ(entry["id"], item);
    EXPECT_EQ(entry["reason"], "priority");
    ASSERT_TRUE(meta["work_versions"].is_array() && meta["work_versions"].size() == 1) << meta.dump();
    EXPECT_EQ(meta["work_versions"][0]["id"], item);

    // The brief lists the selected line; showing it stamps the item with the
    // time it was seen.
    const std::string line = entry["text"];
    EXPECT_EQ((*brief)["title"], "Morning brief");
    EXPECT_EQ((*brief)["body"], "\xE2\x80\xA2 " + line);
    const std::string stamp_sql = "SELECT value FROM meta WHERE key='work_attention:" + item + "'";
    EXPECT_FALSE(tarnwick::testing::first_text(home.database(), stamp_sql.c_str()));
    auto seen = post_json(*port, "/nudges/mark-seen", token, {{"id", id}});
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (nlohmann::json{{"claimed", true}, {"ok", true}}));
    auto stamp = nlohmann::json::parse(tarnwick::testing::first_text(home.database(), stamp_sql.c_str()).value_or(""),
                                       nullptr, false);
    ASSERT_TRUE(stamp.is_object()) << "the shown item was not stamped";
    EXPECT_EQ(stamp["key"], entry["key"]);
    EXPECT_EQ(stamp["reason"], "priority");
    EXPECT_TRUE(stamp["at"].is_number_integer());
}

}  // namespace

namespace {

// A meeting that ended a few minutes ago: the heartbeat plans one work
// check-in about it, the check-in is written from what is known of the
// meeting (only that its scheduled end passed), reviewed, listed as ready
// and claimed once.
TEST(NudgesE2E, AMeetingThatEndedBecomesAWorkCheckInWrittenFromItsContext) {
    DaemonHome home;
    tarnwick::testing::FakeModelServer model;
    model.set_default_text(
        R"({"send":true,"title":"After the vendor sync","body":"any follow-ups from the vendor sync?","supported":true,"issues":[]})");
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) {
        return tarnwick::testing::fake_llm::assessment_reply(r.body);
    });
    TestDaemon d(home, daemon_env(model, kStart));
    ASSERT_TRUE(d.port) << d.why();
    const auto port = d.port;
    const std::string token = d.token;
    // The meeting ended ten minutes ago; a second one ended too long ago to ask about.
    const std::int64_t ends = kStart - 600, old_ends = kStart - 7200;
    const std::string seen = std::to_string(kStart - 3600);
    ASSERT_TRUE(tarnwick::testing::exec(home.database(),
                     "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES"
                     "('cal','Vendor sync 08:00-08:35 with Mira Holt','Google Calendar','Calendar'," + seen + "," +
                         seen + ");"
                     "INSERT INTO attention_items(item_id,kind,title,participants,summary,evidence,starts_at,ends_at,"
                     "status,source_snapshot_id,observed_at,updated_at) VALUES"
                     "('evt-9','event','Vendor sync','Mira Holt','Vendor sync','Vendor sync 08:00-08:35'," +
                         std::to_string(ends - 2100) + "," + std::to_string(ends) + ",'active','cal'," + seen + "," +
                         seen + "),"
                     "('evt-8','event','Hiring panel','Bo Berg','Hiring panel','Hiring panel 06:00-07:00'," +
                         std::to_string(old_ends - 3600) + "," + std::to_string(old_ends) + ",'active','cal'," + seen +
                         "," + seen + ");"))
        << "seeding failed";

    std::optional<nlohmann::json> checkin;
    ASSERT_TRUE(eventually([&] {
        checkin = ready_of_kind(*port, token, "work_checkin");
        return checkin.has_value();
    })) << tarnwick::testing::first_text(home.database(),
                                         "SELECT group_concat(kind || ' ' || status || ' ' || meta_json, '; ') FROM nudges")
                .value_or("no rows")
       << d.out() << home.logs();
    EXPECT_EQ((*checkin)["dedupe_key"], "after_meeting:evt-9:" + std::to_string(ends));
    EXPECT_EQ((*checkin)["body"], "any follow-ups from the vendor sync?");
    // One check-in, for the recent meeting only, however many heartbeats went by.
    EXPECT_EQ(tarnwick::testing::first_text(home.database(), "SELECT COUNT(*) FROM nudges WHERE kind='work_checkin'"),
              "1");
    const std::string id = (*checkin)["nudge_id"];
    const std::string meta_sql = "SELECT meta_json FROM nudges WHERE nudge_id='" + id + "'";
    auto meta = nlohmann::json::parse(tarnwick::testing::first_text(home.database(), meta_sql.c_str()).value_or(""),
                                      nullptr, false);
    ASSERT_TRUE(meta.is_object()) << meta_sql;
    EXPECT_EQ(meta["reason"], "after_meeting");
    EXPECT_EQ(meta["item_id"], "evt-9");
    EXPECT_EQ(meta["expires_at"], ends + 3600);

    // The model was given the check-in's context: its trigger, the note that
    // only the scheduled end is known, and the meeting as observed; and the
    // message it wrote was reviewed before it was listed.
    bool with_context = false, reviewed = false;
    for (const auto& r : model.requests()) {
        with_context |= r.body.find("Observed scheduled end only") != std::string::npos &&
                        r.body.find("observed_context") != std::string::npos &&
                        r.body.find("Vendor sync 08:00-08:35") != std::string::npos;
        reviewed |= r.body.find("Check this proposed executive-assistant message") != std::string::npos;
    }
    EXPECT_TRUE(with_context) << "no model request carried the check-in's context";
    EXPECT_TRUE(reviewed);

    auto first = post_json(*port, "/nudges/mark-seen", token, {{"id", id}});
    auto second = post_json(*port, "/nudges/mark-seen", token, {{"id", id}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (nlohmann::json{{"claimed", true}, {"ok", true}}));
    EXPECT_EQ(*second, (nlohmann::json{{"claimed", false}, {"ok", true}}));
    EXPECT_FALSE(ready_of_kind(*port, token, "work_checkin"));
}

}  // namespace
