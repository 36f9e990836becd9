// End-to-end: the real daemon with a simulated desktop and the fake model
// server. Foreground time is reported per project by a time rule added
// afterwards; a recorded workflow becomes its skill document; a chat posted
// through the routes becomes a transcript snapshot, distilled into a fact of
// its thread and a writing rule; and the claims of a
// work nudge are checked against the captured text before it is written:
// one without evidence leaves the plan, a supported one stays.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings/config.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/fake_model_server.h"
#include "testing/scoped_env.h"
#include "testing/test_daemon.h"

namespace {

using nlohmann::json;
using tarnwick::testing::DaemonHome;
using tarnwick::testing::eventually;
using tarnwick::testing::first_text;


std::optional<json> worktime_e2e_post(std::uint16_t port, const std::string& path, const std::string& token, const json& body) {
    auto r = tarnwick::testing::http_post_reply(port, path, token, body.is_null() ? "" : body.dump());
    if (!r) return std::nullopt;
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    if (r->status != 200) return json{{"status", r->status}, {"reply", j}};
    return j;
}

std::optional<json> worktime_e2e_get(std::uint16_t port, const std::string& path, const std::string& token) {
    auto r = tarnwick::testing::http_get(port, path, token);
    if (!r) return std::nullopt;
    auto j = json::parse(*r, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Settings with a model key (the fake server answers) and, when asked, a
// morning brief at 08:45.
void write_settings(const DaemonHome& home, bool morning_brief) {
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.tmp.path().string());
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_STATE_HOME", std::nullopt);
    auto cfg = tarnwick::config::Config::defaults();
    cfg.llm_api_key = "test-key";
    cfg.morning_brief_enabled = morning_brief;
    cfg.morning_brief_time = "08:45";
    std::filesystem::create_directories(home.data());
    ASSERT_TRUE(tarnwick::config::save_at(cfg, home.data() / "config.toml"));
}

// A mail client in front, with a button the user clicks once a recording
// has started.
std::filesystem::path write_scene(const DaemonHome& home) {
    const auto scene = home.tmp.path() / "scene.json";
    std::ofstream(scene) << R"({
  "tick": 5000000,
  "idle_ms": 100,
  "processes": [{"pid": 10, "image": "/usr/bin/thunderbird"}],
  "windows": [{
    "window": 100, "pid": 10, "title": "Write: Quarterly plan - Thunderbird", "rect": [0, 0, 1000, 800],
    "element": {"id": "root", "role": "frame", "name": "Write: Quarterly plan - Thunderbird",
      "rect": [0, 0, 1000, 800],
      "children": [
        {"id": "send", "role": "push button", "name": "Send", "rect": [100, 100, 80, 30]},
        {"id": "body", "role": "label", "name": "The plan for the quarter, in three parts.",
         "rect": [0, 300, 1000, 400]}
      ]}
  }],
  "foreground": 100,
  "clicks": [{"x": 120, "y": 110}]
})";
    return scene;
}

constexpr const char* kSkill =
    R"({"name":"Send the quarterly plan","excerpt":"Write and send the plan.","apps":["Thunderbird"],)"
    R"("frequency_label":"on demand","confidence":0.95,"body":[{"heading":"Steps","items":["Click Send"]}]})";

// What the model distils from the chat, and the writing rule it finds in it.
constexpr const char* kFacts =
    R"({"facts": [{"fact": "User never wants messages signed off with Cheers", "importance": 8, "supersedes": [], )"
    R"("source_quote": null}]})";
constexpr const char* kRules =
    R"({"rules": [{"kind": "lexical", "scope": "all", "bullet": "Never sign off messages with Cheers", )"
    R"("check": "ban_phrase", "arg": "Cheers"}]})";

TEST(WorktimeE2E, TimeIsReportedByALaterRuleAndRecordingsAndChatsBecomeMemory) {
    DaemonHome home;
    write_settings(home, false);
    tarnwick::testing::FakeModelServer model;
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) -> std::optional<std::string> {
        if (r.body.find("RECORDED ACTIVITY") != std::string::npos) return std::string(kSkill);
        if (r.body.find("PREVIOUSLY DISTILLED FACTS FOR THIS THREAD") != std::string::npos) return std::string(kFacts);
        if (r.body.find("distilled from a user's conversation") != std::string::npos) return std::string(kRules);
        return std::nullopt;
    });
    const auto scene = write_scene(home);
    const std::map<std::string, std::string> env = {
        {"TARNWICK_MCP_PORT", "0"},
        {"TZ", "UTC"},
        {"TARNWICK_SIM_SCENE", scene.string()},
        {"TARNWICK_E2E_LLM_BASE_URL", model.base_url()}};
    {
        tarnwick::testing::TestDaemon d(home, env);
        auto port = d.port;
        ASSERT_TRUE(port) << d.err() << home.logs();
        const auto token = home.token();

        // A recording with one click becomes one stored skill document.
        auto started = worktime_e2e_post(*port, "/workflows/record/start", token, nullptr);
        ASSERT_TRUE(started && started->contains("started_at")) << home.logs();
        ASSERT_TRUE(eventually([&] {
            return first_text(home.database(), "SELECT count(*) FROM recording_events").value_or("0") != "0";
        })) << home.logs();
        auto stopped = worktime_e2e_post(*port, "/workflows/record/stop", token, nullptr);
        ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << (stopped ? stopped->dump() : "no reply");
        std::optional<json> workflows;
        ASSERT_TRUE(eventually([&] {
            workflows = worktime_e2e_get(*port, "/workflows", token);
            return workflows && workflows->dump().find("Send the quarterly plan") != std::string::npos;
        })) << (workflows ? workflows->dump() : "no reply") << home.logs();
        EXPECT_EQ(first_text(home.database(), "SELECT count(*) FROM workflows"), "1");

        // A chat posted through the routes becomes a transcript snapshot.
        for (const auto& [role, content] : std::vector<std::pair<std::string, std::string>>{
                 {"user", "Please never sign off my messages with Cheers, I find it too casual."},
                 {"assistant", "Understood, I will leave Cheers out of your messages."}})
            ASSERT_TRUE(worktime_e2e_post(*port, "/chat/record", token,
                             {{"role", role}, {"content", content}, {"thread_id", "thread-1"}}));
        auto flushed = worktime_e2e_post(*port, "/chat/flush", token, {{"thread_id", "thread-1"}});
        ASSERT_TRUE(flushed) << "no reply";
        EXPECT_EQ((*flushed)["threads"], 1) << flushed->dump();
        const auto transcript = first_text(
            home.database(), "SELECT content FROM snapshots WHERE app='tarnwick' AND url LIKE 'tarnwick://chat/%'");
        ASSERT_TRUE(transcript);
        EXPECT_NE(transcript->find("never sign off my messages with Cheers"), std::string::npos) << *transcript;

        // Foreground time reaches the ledger; the daemon writes what it
        // holds when it stops.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        d.signal(SIGINT);
        ASSERT_EQ(d.wait(), 0) << d.err();
    }
    const auto ledger = first_text(home.database(), "SELECT COALESCE(SUM(seconds),0) FROM time_ledger WHERE app='thunderbird'");
    ASSERT_TRUE(ledger);
    ASSERT_GT(std::stod(*ledger), 0.0) << home.logs();

    // The second start runs chat distill at once instead of after 720 s.
    auto env2 = env;
    env2["TARNWICK_E2E_CHAT_DISTILL_DELAY_MS"] = "0";
    tarnwick::testing::TestDaemon d(home, env2);
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const auto token = home.token();

    // The folded chat is distilled into a fact of its thread, and the
    // writing preference in it becomes a rule for every surface.
    ASSERT_TRUE(eventually([&] {
        return first_text(home.database(), "SELECT count(*) FROM chat_distill_log").value_or("0") == "1";
    })) << home.logs();
    EXPECT_EQ(first_text(home.database(), "SELECT fact FROM wiki_facts WHERE slug='chat/thread-1' AND invalid_at IS NULL"),
              "User never wants messages signed off with Cheers");
    EXPECT_TRUE(eventually([&] {
        return first_text(home.database(), "SELECT bullet FROM style_notes WHERE invalid_at IS NULL AND bullet LIKE '%Cheers%'")
                   .has_value();
    })) << home.logs();

    // A rule added now matches the time already tracked.
    auto rule = worktime_e2e_post(*port, "/time/rules", token, {{"project", "Quarterly plan"}, {"app", "thunderbird"}});
    ASSERT_TRUE(rule && (*rule)["ok"] == true) << (rule ? rule->dump() : "no reply");
    EXPECT_GT((*rule)["matched_seconds_last_30_days"].get<double>(), 0.0) << rule->dump();
    auto report = worktime_e2e_get(*port, "/time/report?period=today", token);
    ASSERT_TRUE(report);
    bool found = false;
    for (const auto& p : (*report)["projects"])
        if (p["project"] == "Quarterly plan") {
            found = true;
            EXPECT_GT(p["seconds"].get<double>(), 0.0) << report->dump();
        }
    EXPECT_TRUE(found) << report->dump();
}

// Friday 2027-01-15; the brief at 08:45, the run starting half a minute
// before it, time enough to give the user tracked work.
constexpr std::int64_t kDay = 1799971200;
constexpr std::int64_t kWorktimeE2eBriefDue = kDay + 8 * 3600 + 45 * 60;
constexpr std::int64_t kRunStart = kWorktimeE2eBriefDue - 30;

TEST(WorktimeE2E, AWorkClaimWithoutEvidenceLeavesTheBriefAndASupportedOneStays) {
    DaemonHome home;
    write_settings(home, true);
    tarnwick::testing::FakeModelServer model;
    model.set_default_text(
        R"({"send":true,"title":"Morning brief","body":"Send the vendor invoice to Acme today.","supported":true,"issues":[]})");
    // The assessment finds the invoice in Ada's mail and nothing about the
    // offsite venue.
    model.set_text_chooser([](const tarnwick::testing::RecordedRequest& r) {
        return tarnwick::testing::fake_llm::assessment_reply(r.body, [](const json& contract) {
            return contract["title"].get<std::string>().find("Lisbon") == std::string::npos;
        });
    });
    tarnwick::testing::TestDaemon d(home, {{"TZ", "UTC"},
                     {"TARNWICK_E2E_LLM_BASE_URL", model.base_url()},
                     {"TARNWICK_E2E_CLOCK_START", std::to_string(kRunStart)},
                     {"TARNWICK_E2E_NUDGE_TICK_MS", "300"}});
    auto port = d.port;
    ASSERT_TRUE(port) << d.err() << home.logs();
    const std::string seen = std::to_string(kRunStart - 7200), due = std::to_string(kDay + 17 * 3600);
    ASSERT_TRUE(tarnwick::testing::exec(home.database(),
                     "INSERT INTO snapshots(snapshot_id,content,app,window_title,captured_at,last_seen_at) VALUES"
                     "('mail-a','Ada Lind: could you send the vendor invoice to Acme today? The amount is 4,200 EUR.',"
                     "'Thunderbird','Invoice - Inbox'," + seen + "," + seen + "),"
                     "('mail-b','Lunch menu for the week: soup on Monday, pasta on Friday.','Thunderbird','Lunch',"
                     + seen + "," + seen + ");"
                     "INSERT INTO open_loops(loop_id,summary,first_seen_at,last_seen_at,due_at,evidence,"
                     "evidence_snapshot_ids) VALUES"
                     "('loop-a','Send the vendor invoice to Acme'," + seen + "," + seen + "," + due +
                     ",'send the vendor invoice to Acme','[\"mail-a\"]'),"
                     "('loop-b','Book the offsite venue in Lisbon'," + seen + "," + seen + "," + due +
                     ",'','[\"mail-b\"]');"))
        << "seeding failed";

    std::optional<std::string> meta;
    ASSERT_TRUE(eventually([&] {
        meta = first_text(home.database(),
                          "SELECT meta_json FROM nudges WHERE kind='morning_brief' AND status IN ('ready','skipped')");
        return meta.has_value();
    })) << home.logs();
    const json m = json::parse(*meta);
    ASSERT_FALSE(m.contains("skip_reason")) << *meta;
    // Both claims were assessed against their own evidence.
    std::map<std::string, std::string> status;
    for (const auto& a : m["evidence_assessments"]) status[a["id"]] = a["status"];
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"loop-a", "supported"}, {"loop-b", "uncertain"}})) << *meta;
    ASSERT_EQ(m["evidence_checks"].size(), 2u) << *meta;
    // The supported claim's witness is the mail's own text.
    for (const auto& a : m["evidence_assessments"])
        if (a["id"] == "loop-a") {
            ASSERT_EQ(a["witnesses"].size(), 1u);
            EXPECT_EQ(a["witnesses"][0]["snapshot_id"], "mail-a");
            EXPECT_NE(a["witnesses"][0]["quote"].get<std::string>().find("send the vendor invoice"), std::string::npos);
        }
    // Only the supported item is left for the brief to speak of.
    std::vector<std::string> selected;
    for (const auto& e : m["attention_selection"]) selected.push_back(e["id"]);
    EXPECT_EQ(selected, std::vector<std::string>{"loop-a"}) << *meta;
    const auto body = first_text(home.database(), "SELECT body FROM nudges WHERE kind='morning_brief'");
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("Send the vendor invoice to Acme"), std::string::npos) << *body;
    EXPECT_EQ(body->find("Lisbon"), std::string::npos) << *body;
}

}  // namespace
