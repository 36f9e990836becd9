// End-to-end tests of tarnwick_d: the real program, started in a temporary
// home folder, talked to over its loopback port.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/desktop/app_version.h"
#include "daemon/db/schema.h"
#include "testing/daemon_process.h"
#include "testing/test_daemon.h"
#include "testing/db_peek.h"
#include "testing/fake_daemon.h"
#include "testing/fake_model_server.h"
#include "testing/sim_scene.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tarnwick::testing::eventually;
using tarnwick::testing::health;
using tarnwick::testing::http_get;
using tarnwick::testing::slurp;
using DaemonE2eHome = tarnwick::testing::DaemonHome;

using tarnwick::testing::DaemonRun;
using tarnwick::testing::TestDaemon;

TEST(DaemonE2E, HelpPrintsTheUsageAndTouchesNothing) {
    DaemonE2eHome home;
    TestDaemon d(home, DaemonRun{.serves = false, .args = {"--help", "--reset-db"}});
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto out = d.out();
    EXPECT_EQ(out.size(), 1159u);
    EXPECT_TRUE(out.starts_with("tarnwick_d \xE2\x80\x94 personal activity daemon\n\nUSAGE:\n  tarnwick_d [FLAGS]\n"));
    EXPECT_TRUE(out.ends_with("  -h, --help         Print this message and exit.\n"));
    // Asking for the usage makes nothing in the caller's HOME: no data
    // folder, no boot log, no settings file, no database.
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(home.tmp.path())) {
        const std::string name = e.path().filename().string();
        if (!(name.starts_with("out-") || name.starts_with("err-"))) made.push_back(e.path().string());
    }
    EXPECT_TRUE(made.empty()) << (made.empty() ? "" : made.front());
    EXPECT_FALSE(fs::exists(home.boot_log()));

    TestDaemon probe(home, DaemonRun{.serves = false, .args = {"--ax-control-probe", "--help"}});
    ASSERT_EQ(probe.wait(), 0);
    EXPECT_EQ(probe.out(), "true\n");
}

// The version is printed and nothing else happens: not a file or folder
// appears in the caller's HOME (no data folder, boot log or api-token).
TEST(DaemonE2E, VersionPrintsTheVersionAndTouchesNothing) {
    for (const char* flag : {"--version", "-V"}) {
        DaemonE2eHome home;
        TestDaemon d(home, DaemonRun{.serves = false, .args = {flag}});
        ASSERT_EQ(d.wait(), 0) << d.err();
        EXPECT_EQ(d.out(), "tarnwick_d " + std::string(tarnwick::app_version::APP_VERSION) + "\n") << flag;
        std::vector<std::string> made;
        // (The test's own capture of the program's output aside.)
        for (const auto& e : fs::recursive_directory_iterator(home.tmp.path())) {
            const std::string name = e.path().filename().string();
            if (!(name.starts_with("out-") || name.starts_with("err-"))) made.push_back(e.path().string());
        }
        EXPECT_TRUE(made.empty()) << flag << ": " << (made.empty() ? "" : made.front());
    }
}

TEST(DaemonE2E, ProbesOnAFreshHomeSayWhatIsMissing) {
    DaemonE2eHome home;
    {
        TestDaemon d(home, DaemonRun{.serves = false, .args = {"--scorecard"}});
        ASSERT_EQ(d.wait(), 0);
        EXPECT_NE(d.out().find("nothing to score yet"), std::string::npos) << d.out();
        EXPECT_FALSE(std::filesystem::exists(home.database())) << "a read-only report creates no database";
    }
}

TEST(DaemonE2E, CacheProbeWithoutASessionPrintsNothingAndFails) {
    DaemonE2eHome home;
    tarnwick::testing::FakeDaemon gateway;
    TestDaemon d(home, DaemonRun{.serves = false,
                        .args = {"--cache-probe"},
                        .env = {{"TARNWICK_E2E_LLM_BASE_URL", "http://127.0.0.1:" + std::to_string(gateway.port())}}});
    ASSERT_EQ(d.wait(), 1);
    EXPECT_EQ(d.err(), "Error: not signed in (not signed in) \xE2\x80\x94 sign in to the app first\n");
    EXPECT_EQ(d.out(), "");
    EXPECT_TRUE(gateway.requests().empty());
}

// A model endpoint speaking the chat completions format: plain JSON for a
// plain request, an event stream for a streamed one; never calls a tool.
void answer_as_model(tarnwick::testing::FakeDaemon& server, const std::string& text) {
    server.on("/v1/chat/completions", [text](const tarnwick::testing::DaemonRequest& req) {
        auto body = nlohmann::json::parse(req.body);
        tarnwick::testing::DaemonReply r;
        if (body.value("stream", false)) {
            auto chunk = [](const nlohmann::json& j) { return "data: " + j.dump() + "\n\n"; };
            r.content_type = "text/event-stream";
            r.body = chunk({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}) +
                     "data: [DONE]\n\n";
        } else {
            r.body = nlohmann::json({{"choices",
                                      {{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}}},
                                     {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}})
                         .dump();
        }
        return r;
    });
}

TEST(DaemonE2E, ByokCheckTalksToTheEndpointOfByokTomlAndTellsTheOutcomeByItsStatus) {
    DaemonE2eHome home;
    tarnwick::testing::FakeDaemon server;
    answer_as_model(server, "All   fine\nhere.");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    fs::create_directories(home.data());
    {
        TestDaemon missing(home, DaemonRun{.serves = false, .args = {"--byok-check"}});
        ASSERT_EQ(missing.wait(), 1);
        EXPECT_EQ(missing.err(), "Error: " + (home.data() / "byok.toml").string() +
                                     " does not exist, so Tarnwick uses its own gateway\n");
        EXPECT_EQ(missing.out(), "");
    }
    std::ofstream(home.data() / "byok.toml") << "base_url = \"" << base
                                             << "\"\napi_key = \"k\"\nchat_model = \"c-model\"\n";
    // The endpoint never calls the tool, so the round trip fails.
    TestDaemon d(home, DaemonRun{.serves = false, .args = {"--byok-check"}});
    ASSERT_EQ(d.wait(), 1) << d.err();
    EXPECT_EQ(d.err(), "Error: 1 of 3 checks failed\n");
    const std::string out = d.out();
    EXPECT_TRUE(out.starts_with("BYOK check against " + base + "\n  chat model:       c-model\n")) << out;
    EXPECT_NE(out.find("PASS  background completion (memory, chronicle, nudges) ("), std::string::npos) << out;
    EXPECT_NE(out.find(" ms): All fine here.\nPASS  streamed rewrite (Tarnwick key) ("), std::string::npos) << out;
    EXPECT_NE(out.find(" ms): the model answered without calling the tool: All fine here.\n"), std::string::npos)
        << out;
    EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), 3u);
    // It runs instead of the daemon: no port taken, no database opened.
    EXPECT_FALSE(fs::exists(home.data() / "effective-port"));
    EXPECT_FALSE(fs::exists(home.app() / "tarnwick.db"));
}

// An endpoint that serves only the Responses interface, named so in
// byok.toml: every one of the three checks goes there and passes.
TEST(DaemonE2E, ByokCheckFollowsTheResponsesSettingForEveryCall) {
    DaemonE2eHome home;
    tarnwick::testing::FakeModelServer model;
    model.set_behaviour({.responses_only = true, .api_key = "k"});
    model.set_reply_chooser([](const tarnwick::testing::RecordedRequest& q) -> std::optional<tarnwick::testing::FakeReply> {
        // The tool round trip: the model calls the tool it is offered, then answers.
        if (q.body.find("\"tools\"") == std::string::npos) return std::nullopt;
        if (q.body.find("function_call_output") == std::string::npos) {
            const auto body = nlohmann::json::parse(q.body);
            return tarnwick::testing::fake_llm::responses_tool_call("call_1", body["tools"][0]["name"].get<std::string>(), "{}");
        }
        return std::nullopt;
    });
    fs::create_directories(home.data());
    std::ofstream(home.data() / "byok.toml") << "base_url = \"" << model.base_url()
                                             << "/v1\"\napi_key = \"k\"\nchat_model = \"c-model\"\napi = \"responses\"\n";
    TestDaemon d(home, DaemonRun{.serves = false, .args = {"--byok-check"}});
    ASSERT_EQ(d.wait(), 0) << d.out() << d.err();
    const std::string out = d.out();
    EXPECT_NE(out.find("PASS  background completion (memory, chronicle, nudges) ("), std::string::npos) << out;
    EXPECT_NE(out.find("PASS  streamed rewrite (Tarnwick key) ("), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("All checks passed."), std::string::npos) << out;
    for (const auto& q : model.requests()) EXPECT_EQ(q.target, "/v1/responses") << q.body;
}

// The store was updated by a newer build than this one: --version says so,
// and so does /health, whose words the dashboard's banner shows. A store at
// this build's own schema says nothing of the kind.
TEST(DaemonE2E, AProgramOlderThanItsStoreSaysSoInItsVersionAndItsHealth) {
    DaemonE2eHome home;
    const std::string version_line = "tarnwick_d " + std::string(tarnwick::app_version::APP_VERSION) + "\n";
    {
        TestDaemon first(home);
        ASSERT_TRUE(first.port) << first.why();
        const auto health = nlohmann::json::parse(first.get("/health").value_or(""), nullptr, false);
        EXPECT_FALSE(health.contains("store_newer")) << health.dump();
        first.signal(SIGINT);
        EXPECT_EQ(first.wait(), 0);
    }
    {
        TestDaemon same(home, DaemonRun{.serves = false, .args = {"--version"}});
        ASSERT_EQ(same.wait(), 0) << same.err();
        EXPECT_EQ(same.out(), version_line);
    }
    // What a newer build leaves: a schema above this build's.
    const auto newer = tarnwick::db::schema::SCHEMA_VERSION + 1;
    ASSERT_TRUE(tarnwick::testing::exec(home.database(), "PRAGMA user_version = " + std::to_string(newer)));
    const std::string notice = *tarnwick::app_version::older_than_store_notice(newer);
    EXPECT_NE(notice.find("is older than your data"), std::string::npos);
    {
        TestDaemon older(home, DaemonRun{.serves = false, .args = {"--version"}});
        ASSERT_EQ(older.wait(), 0) << older.err();
        EXPECT_EQ(older.out(), version_line + notice + "\n");
    }
    {
        // The desktop program's --version says it too, from its daemon.
        tarnwick::testing::DaemonProcess app(tarnwick::testing::built("gui/tarnwick"), home.tmp.path(), {"--version"});
        ASSERT_EQ(app.wait(), 0) << app.err();
        EXPECT_EQ(app.out(), "tarnwick " + std::string(tarnwick::app_version::APP_VERSION) + "\n" + notice + "\n");
    }
    TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    nlohmann::json health;
    ASSERT_TRUE(eventually([&] {
        health = nlohmann::json::parse(d.get("/health").value_or(""), nullptr, false);
        return health.is_object() && health.value("status", "") == "ok";
    })) << health.dump();
    ASSERT_TRUE(health.contains("store_newer")) << health.dump();
    EXPECT_EQ(health["store_newer"]["message"], notice);
    EXPECT_EQ(health["store_newer"]["store_schema"], newer);
    EXPECT_EQ(health["store_newer"]["schema"], tarnwick::db::schema::SCHEMA_VERSION);
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
}

// A settings file edited while the daemon runs is checked as it changes,
// not only at the next start: a key nothing reads is named with the
// nearest real one, and the fix is said too.
TEST(DaemonE2E, AnEditedSettingsFileIsCheckedWhenItChanges) {
    DaemonE2eHome home;
    TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    const auto file = home.data() / "config.toml";
    ASSERT_TRUE(fs::exists(file));
    const std::string original = slurp(file);
    std::ofstream(file, std::ios::app) << "\ncapture_intervl_ms = 5000\n";
    const std::string said = "capture_intervl_ms is not a Tarnwick setting, so it changes nothing. Did you mean "
                             "capture_interval_ms?";
    ASSERT_TRUE(eventually([&] { return home.logs().find(said) != std::string::npos; })) << home.logs();
    std::ofstream(file, std::ios::trunc) << original;
    EXPECT_TRUE(eventually([&] {
        return home.logs().find("config.toml: every key is one Tarnwick reads again") != std::string::npos;
    })) << home.logs();
    EXPECT_TRUE(d.running());
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
}

TEST(DaemonE2E, RunsServesRefusesASecondDaemonAndShutsDownCleanly) {
    DaemonE2eHome home;
    // An unknown flag is ignored; port 0 lets the system choose.
    TestDaemon d(home, DaemonRun{.args = {"--no-such-flag"}, .port = 0});
    ASSERT_TRUE(d.port) << d.why();
    const auto port = d.port;
    // The status line the supervisor reads, once the log writer has it.
    ASSERT_TRUE(eventually(
        [&] { return home.logs().find("All tasks started. Tarnwick is running.") != std::string::npos; }))
        << d.why();
    EXPECT_NE(home.logs().find("All tasks started. Tarnwick is running. MCP server on http://127.0.0.1:" +
                               std::to_string(*port) + " "),
              std::string::npos)
        << home.logs();
    // Test mode keeps product telemetry on the machine, and says so once.
    EXPECT_NE(slurp(home.boot_log()).find(" linux posthog telemetry disabled: TARNWICK_E2E set — product telemetry stays local\n"),
              std::string::npos);

    auto ok = health(*port);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, nlohmann::json({{"service", "tarnwick_d"}, {"status", "ok"}, {"version", std::string(tarnwick::app_version::APP_VERSION)}}));

    // A second daemon on the same data folder and port leaves it alone and
    // ends cleanly: a healthy daemon already serves.
    TestDaemon second(home, DaemonRun{.serves = false, .port = *port});
    ASSERT_EQ(second.wait(), 0) << second.err();
    EXPECT_NE(second.out().find("another tarnwick_d already holds the MCP port"), std::string::npos) << second.out();
    // A second daemon on the same data folder but another port finds the
    // instance lock taken: a permanent failure, not a clean exit.
    TestDaemon third(home, DaemonRun{.serves = false});
    ASSERT_EQ(third.wait(), 1);
    EXPECT_NE(third.err().find("Error: another tarnwick_d holds the instance lock"), std::string::npos) << third.err();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(home.port(), port);

    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto logs = home.logs();
    auto ctrl_c = logs.find("Ctrl-C received");
    auto flushing = logs.find("Shutdown signal received — flushing database before exit");
    ASSERT_NE(ctrl_c, std::string::npos) << logs;
    ASSERT_NE(flushing, std::string::npos) << logs;
    EXPECT_LT(ctrl_c, flushing);
    // Flushed in order: time credits, checkpoint, then the clean-exit record.
    auto checkpoint = logs.find("Shutdown checkpoint complete", flushing);
    auto recorded = logs.find("clean shutdown recorded", flushing);
    ASSERT_NE(checkpoint, std::string::npos) << logs;
    ASSERT_NE(recorded, std::string::npos) << logs;
    EXPECT_LT(checkpoint, recorded);
    EXPECT_TRUE(fs::exists(home.app() / ".db-clean"));

    // The lock and the port are free again, and the next start sees the
    // clean exit: it leaves the integrity check for later.
    const auto started_again = std::chrono::steady_clock::now();
    TestDaemon again(home);
    ASSERT_TRUE(again.port) << again.why();
    ASSERT_TRUE(eventually([&] { return home.logs().rfind("All tasks started") > flushing; })) << again.why();
    auto restarted = home.logs();
    auto second_start = restarted.rfind("All tasks started");
    EXPECT_NE(restarted.find("integrity_check=deferred", second_start), std::string::npos) << restarted;
    EXPECT_EQ(restarted.find("integrity_check=deferred"), restarted.find("integrity_check=deferred", second_start));

    // Stopped 5 s after its start, long before its deferred check is due,
    // that session still records a clean stop, and the start after it
    // defers its check again instead of reading the whole file first.
    std::this_thread::sleep_until(started_again + std::chrono::seconds(5));
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait(), 0) << again.err();
    auto second_stop = home.logs();
    EXPECT_NE(second_stop.find("clean shutdown recorded", second_start), std::string::npos) << second_stop;
    EXPECT_EQ(second_stop.find("deferred integrity check passed", second_start), std::string::npos);
    EXPECT_TRUE(fs::exists(home.app() / ".db-clean"));
    TestDaemon third_start(home);
    ASSERT_TRUE(third_start.port) << third_start.why();
    ASSERT_TRUE(eventually([&] { return home.logs().rfind("All tasks started") > second_stop.size(); }))
        << third_start.why();
    auto third_logs = home.logs();
    EXPECT_NE(third_logs.find("integrity_check=deferred", second_stop.size()), std::string::npos) << third_logs;
    third_start.signal(SIGTERM);
    EXPECT_EQ(third_start.wait(), 0);
}

// A daemon started by the desktop program ends cleanly when the program is
// gone (its input pipe closes), and only then; one started otherwise ignores
// the end of its input.
TEST(DaemonE2E, ASupervisedDaemonEndsWhenItsProgramIsGone) {
    DaemonE2eHome home;
    TestDaemon d(home, DaemonRun{.env = {{"TARNWICK_SUPERVISED", "1"}}, .input_pipe = true});
    ASSERT_TRUE(d.port) << d.why();
    d.close_input();
    ASSERT_EQ(d.wait(), 0) << d.err();
    auto logs = home.logs();
    EXPECT_NE(logs.find("the desktop program that started this daemon is gone; shutting down"), std::string::npos)
        << logs;
    EXPECT_TRUE(tarnwick::testing::stop_recorded_clean(home)) << logs;

    // Standard input at its end from the start (a service manager's
    // /dev/null) does not stop a daemon that was not started by the program.
    const auto before = home.logs().size();
    TestDaemon plain(home);
    ASSERT_TRUE(plain.port) << plain.why();
    ASSERT_TRUE(eventually([&] { return home.logs().find("All tasks started", before) != std::string::npos; }))
        << plain.why();
    EXPECT_TRUE(plain.running());
    plain.signal(SIGTERM);
    EXPECT_EQ(plain.wait(), 0);
    EXPECT_EQ(home.logs().find("is gone; shutting down", before), std::string::npos);
}

// Runs statements on the daemon's database while no daemon is running.
void sql(const fs::path& db, const std::string& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
}

std::string loop_ids(const fs::path& db) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_exec(
            h, "SELECT loop_id FROM open_loops ORDER BY 1",
            [](void* o, int, char** v, char**) {
                *static_cast<std::string*>(o) += std::string(v[0]) + " ";
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close(h);
    return out;
}

TEST(DaemonE2E, ReplaceInferredWorkAppliesAReviewedPlanPrintsTheReportAndExits) {
    DaemonE2eHome home;
    {
        TestDaemon first(home);
        ASSERT_TRUE(first.port) << first.why();
        // The rebuild refuses to run beside a live daemon, on any port.
        TestDaemon beside(home, DaemonRun{.serves = false, .args = {"--replace-inferred-work", "plan.json"}});
        ASSERT_EQ(beside.wait(), 1);
        EXPECT_TRUE(beside.err().ends_with(
            "Error: close the Tarnwick app before applying a reviewed work rebuild; live memory was not changed\n"))
            << beside.err();
        first.signal(SIGINT);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    sql(home.database(),
        "INSERT INTO open_loops(loop_id,summary,source_kind,first_seen_at,last_seen_at,evidence) VALUES"
        "('keep','Send deck','promise',10,20,'send the deck'),('drop','Old idea','consolidator',10,20,'');");
    // The baseline records every column as the row stands now.
    std::string keep_row, drop_row;
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(home.database().c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT * FROM open_loops ORDER BY loop_id DESC", -1, &st, nullptr), SQLITE_OK);
        for (std::string* row : {&keep_row, &drop_row}) {
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            nlohmann::json o = nlohmann::json::object();
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const std::string name = sqlite3_column_name(st, i);
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_INTEGER: o[name] = sqlite3_column_int64(st, i); break;
                    case SQLITE_FLOAT: o[name] = sqlite3_column_double(st, i); break;
                    case SQLITE_TEXT: o[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i)); break;
                    default: o[name] = nullptr;
                }
            }
            *row = o.dump();
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
    }
    auto check = [](const std::string& id) {
        return nlohmann::json{{"claim",
                               {{"id", id},
                                {"kind", "work"},
                                {"title", "t"},
                                {"statement", ""},
                                {"state", nullptr},
                                {"terms", nlohmann::json::array()},
                                {"source_snapshot_ids", nlohmann::json::array()}}},
                              {"as_of", 0},
                              {"sources", nlohmann::json::array()},
                              {"matching_sources", 0},
                              {"fingerprint", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
    };
    nlohmann::json receipt = {{"evidence_checks", {check("keep"), check("drop")}},
                              {"evidence_assessments",
                               {{{"id", "keep"}, {"status", "supported"}}, {{"id", "drop"}, {"status", "disqualified"}}}}};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto write_plan = [&](std::int64_t reviewed_at) {
        std::ofstream(home.tmp.path() / "plan.json")
            << "{\"reviewed_at\":" << reviewed_at << ",\"baseline\":[" << keep_row << "," << drop_row
            << "],\"keep_ids\":[\"keep\"],\"evidence_receipts\":[" << receipt.dump() << "]}\n";
    };
    const std::string plan = (home.tmp.path() / "plan.json").string();

    struct Refusal {
        std::vector<std::string> args;
        std::function<void()> prepare;
        std::string error;
    } refusals[] = {
        {{"--replace-inferred-work"}, [] {}, "Error: missing reviewed work plan\n"},
        {{"--replace-inferred-work", plan}, [&] { write_plan(now - 90'000); }, "Error: rebuild plan expired\n"},
        {{"--replace-inferred-work", plan}, [&] { std::ofstream(plan) << "[1, [], []]"; },
         "Error: invalid length 3, expected record Plan with 5 elements\n"},
    };
    for (const auto& r : refusals) {
        r.prepare();
        TestDaemon d(home, DaemonRun{.serves = false, .args = r.args});
        ASSERT_EQ(d.wait(), 1) << d.err();
        EXPECT_TRUE(d.err().ends_with(r.error)) << d.err();
        EXPECT_EQ(d.out().find("{"), std::string::npos);
        EXPECT_EQ(loop_ids(home.database()), "drop keep ");
    }

    write_plan(now - 60);
    TestDaemon d(home, DaemonRun{.serves = false, .args = {"--replace-inferred-work", plan}});
    ASSERT_EQ(d.wait(), 0) << d.err();
    const std::string out = d.out();
    const auto line_start = out.rfind("{\"applied_at\":");
    ASSERT_NE(line_start, std::string::npos) << out;
    auto report = nlohmann::json::parse(out.substr(line_start));
    EXPECT_EQ(report["previous_active"], 2);
    EXPECT_EQ(report["retained"], 1);
    EXPECT_EQ(report["removed"], 1);
    EXPECT_EQ(report["reviewed_at"], now - 60);
    EXPECT_TRUE(out.ends_with("}\n"));
    EXPECT_EQ(loop_ids(home.database()), "keep ");
    // Nothing else ran: no task started, no boot report.
    EXPECT_EQ(home.logs().rfind("All tasks started"), home.logs().find("All tasks started"));
}

// A settings file with a key the program does not have (a typo) is not read
// in silence: the daemon says which key, on which line, and the nearest real
// one, and the keys it knows still apply.
TEST(DaemonE2E, AKeyOfTheSettingsFileThatNothingReadsIsSaidWithTheNearestRealKey) {
    DaemonE2eHome home;
    fs::create_directories(home.data());
    std::ofstream(home.data() / "config.toml") << "capture_intervl_ms = 6000\ncapture_enabled = false\n"
                                                 "redact_sensitive = true\n";
    TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
    const auto logs = home.logs();
    EXPECT_NE(logs.find("config.toml line 1: capture_intervl_ms is not a Tarnwick setting, so it changes nothing. "
                        "Did you mean capture_interval_ms?"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("config.toml line 2: capture_enabled is not a Tarnwick setting, so it changes nothing.\n"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("redact_sensitive is not"), std::string::npos) << logs;
}

TEST(DaemonE2E, PendingDeleteAllDataAndIdentityResetRunBeforeTheStore) {
    struct Case {
        std::vector<std::string> args;
        bool pending;
        std::vector<std::string> gone, kept, log_lines;
    };
    const Case cases[] = {
        // A pending "Delete all data" wins over the flags and clears itself.
        {{"--reset-identity"}, true, {".tarnwick/identity.txt", ".tarnwick/digest.txt", ".tarnwick/.reset-pending"},
         {".tarnwick/config.toml"},
         // Its own first line went with the emptied log files.
         {"reset: Delete all data emptied 2 log files"}},
        // --reset-identity removes only the identity file and the digest.
        {{"--reset-identity"}, false, {".tarnwick/identity.txt", ".tarnwick/digest.txt"},
         {".tarnwick/config.toml", ".tarnwick/keep.txt"},
         {"--reset-identity given", "reset-identity: removed"}},
    };
    for (const auto& c : cases) {
        DaemonE2eHome home;
        fs::create_directories(home.data());
        std::ofstream(home.data() / "identity.txt") << "Name: Ann\n";
        std::ofstream(home.data() / "digest.txt") << "d";
        std::ofstream(home.data() / "keep.txt") << "k";
        if (c.pending) std::ofstream(home.data() / ".reset-pending") << "";
        // Yesterday's log held a captured address with what was typed into
        // its form; a file of the user's own sits in the log folder too.
        const fs::path logs_dir = home.app() / "logs";
        fs::create_directories(logs_dir);
        std::ofstream(logs_dir / "tarnwick.log.2026-01-02")
            << "2026-01-02T10:00:00Z INFO capture: https://survey.example/find?q=saltmarsh+heron\n";
        std::ofstream(logs_dir / "notes.txt") << "saltmarsh heron";

        TestDaemon d(home, DaemonRun{.args = c.args});
        ASSERT_TRUE(d.port) << d.why();
        for (auto& f : c.gone) EXPECT_FALSE(fs::exists(home.tmp.path() / f)) << f;
        for (auto& f : c.kept) EXPECT_TRUE(fs::exists(home.tmp.path() / f)) << f;
        d.signal(SIGINT);
        EXPECT_EQ(d.wait(), 0);
        // Read once it has ended: its log writer has written every line.
        auto logs = home.logs();
        for (auto& line : c.log_lines) EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
        // Delete all data leaves no captured word in the log files; the
        // user's own file stays as it was.
        EXPECT_EQ(slurp(logs_dir / "tarnwick.log.2026-01-02").find("saltmarsh") == std::string::npos, c.pending);
        EXPECT_EQ(slurp(logs_dir / "notes.txt"), "saltmarsh heron");
    }
}

TEST(DaemonE2E, HealthSaysStartingWithThePhaseUntilTheBootIsDone) {
    DaemonE2eHome home;
    // A pending "Delete all data" whose marker cannot be cleared (it is a
    // folder with something in it) holds the boot in its reset retries.
    fs::create_directories(home.data() / ".reset-pending" / "stuck");
    TestDaemon d(home, DaemonRun{.serves = false});
    ASSERT_TRUE(eventually([&] { return home.port().has_value() || !d.running(); })) << d.err();
    auto port = *home.port();

    std::optional<nlohmann::json> starting;
    ASSERT_TRUE(eventually([&] {
        starting = health(port);
        return starting && starting->contains("phase");
    }));
    EXPECT_EQ((*starting)["status"], "starting");
    EXPECT_EQ((*starting)["phase"], "resetting");
    EXPECT_EQ((*starting)["detail"], "deleting all data");
    EXPECT_TRUE((*starting)["phase_elapsed_ms"].is_number_integer());
    EXPECT_TRUE((*starting)["heartbeat_age_ms"].is_number_integer());
    // Every other route waits for the boot.
    auto other = http_get(port, "/capture/status", home.token());
    ASSERT_TRUE(other);
    EXPECT_NE(other->find("Tarnwick is still starting up"), std::string::npos) << *other;

    // The phase is published before the first attempt runs: the marker is
    // freed only once an attempt has failed on it, or nothing is retried.
    ASSERT_TRUE(eventually([&] {
        return home.logs().find("reset: Delete all data could not finish") != std::string::npos;
    })) << home.logs();
    // Once the request can be cleared the boot finishes and /health says ok.
    fs::remove_all(home.data() / ".reset-pending");
    ASSERT_TRUE(eventually([&] {
        auto h = health(port);
        return h && (*h)["status"] == "ok";
    })) << home.logs();
    EXPECT_EQ(health(port)->size(), 3u);
    // The log writer never blocks the daemon, so its lines reach the file a
    // little after the boot has moved on. The lines of the retries went with
    // the emptied log files.
    EXPECT_TRUE(eventually([&] {
        auto logs = home.logs();
        return logs.find("reset: Delete all data emptied ") != std::string::npos &&
               logs.find("reset: Delete all data finished after retrying") != std::string::npos;
    })) << home.logs();

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
}

// "app|window title" of the first row of `snapshots`, read-only; nothing
// when there is none (yet).
std::optional<std::string> first_snapshot(const fs::path& db_path) {
    return tarnwick::testing::first_text(db_path, "SELECT app || '|' || window_title FROM snapshots LIMIT 1");
}

TEST(DaemonE2E, CapturesTheSimulatedDesktopNamedByTheSceneVariable) {
    DaemonE2eHome home;
    tarnwick::testing::TestDaemon d(
        home, {tarnwick::testing::scene_variable(
                  home, tarnwick::testing::browser_page_scene(
                            "Release checklist - Google Chrome", "https://docs.example/release",
                            "Release checklist: tag the build, write the notes, tell the team about the importer."))});
    const auto db_path = home.app() / "tarnwick.db";
    // Bounded: the first walk of the foreground window stores a snapshot.
    std::optional<std::string> stored;
    for (auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kDaemonPatience;
         !stored && std::chrono::steady_clock::now() < deadline && d.running(); std::this_thread::sleep_for(50ms))
        stored = first_snapshot(db_path);
    ASSERT_TRUE(stored) << d.err() << home.logs();
    EXPECT_EQ(*stored, "chrome|Release checklist - Google Chrome");
    // The loop goes on walking the same window while the daemon serves.
    auto port = home.port();
    ASSERT_TRUE(port);
    auto h = health(*port);
    ASSERT_TRUE(h) << d.err();
    EXPECT_EQ(h->value("status", ""), "ok");
    ASSERT_TRUE(d.running()) << d.err();

    // The stored snapshot is found by search and read back by id and by
    // its application's session.
    auto token = slurp(home.data() / "api-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    auto found = http_get(*port, "/search?q=importer", token);
    ASSERT_TRUE(found);
    auto hits = nlohmann::json::parse(*found, nullptr, false);
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << *found;
    EXPECT_EQ(hits[0]["app"], "chrome");
    EXPECT_NE(hits[0]["content_excerpt"].get<std::string>().find("about the importer."), std::string::npos) << *found;
    const auto marked = nlohmann::json::parse(*http_get(*port, "/search?q=importer&marks=1", token), nullptr, false);
    ASSERT_TRUE(marked.is_array() && marked.size() == 1) << marked.dump();
    EXPECT_NE(marked[0]["content_excerpt"].get<std::string>().find("about the [importer]."), std::string::npos);
    const auto id = hits[0]["snapshot_id"].get<std::string>();
    auto by_id = nlohmann::json::parse(*http_get(*port, "/snapshots?ids=" + id, token), nullptr, false);
    ASSERT_TRUE(by_id.is_array() && by_id.size() == 1);
    EXPECT_NE(by_id[0]["content"].get<std::string>().find("tell the team about the importer"), std::string::npos);
    auto session = nlohmann::json::parse(*http_get(*port, "/session?app=chrome", token), nullptr, false);
    ASSERT_TRUE(session.is_array() && session.size() == 1);
    EXPECT_EQ(session[0]["snapshot_id"], id);

    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
    // Read once the daemon has ended: its log writer has written every line.
    const auto logs = home.logs();
    EXPECT_EQ(logs.find("capture is off"), std::string::npos) << logs;
    EXPECT_TRUE(tarnwick::testing::stop_recorded_clean(home)) << logs;
}

TEST(DaemonE2E, WithoutAUsableSceneTheDaemonServesWithCaptureOff) {
    struct Case {
        const char* name;
        std::optional<std::string> scene;  // text of the scene file; none: variable unset
        const char* log;
    };
    const Case cases[] = {
        {"malformed", std::string(R"({"windows": [{"window": 1, "pid": )"),
         "capture is off: could not load the simulated desktop scene"},
        {"unknown key", std::string(R"({"windowz": []})"), "capture is off: could not load the simulated desktop scene"},
        {"unset", std::nullopt, "capture is off: no desktop services are available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonE2eHome home;
        std::map<std::string, std::string> env;
        if (c.scene) {
            const auto scene = home.tmp.path() / "scene.json";
            std::ofstream(scene) << *c.scene;
            env["TARNWICK_SIM_SCENE"] = scene.string();
        }
        TestDaemon d(home, DaemonRun{.env = env});
        // Serving: its health says "ok".
        ASSERT_TRUE(d.port) << d.why();
        d.signal(SIGINT);
        EXPECT_EQ(d.wait(), 0) << d.err();
        EXPECT_NE(home.logs().find(c.log), std::string::npos) << home.logs();
    }
}

}  // namespace

namespace {

// The NUL-separated environment a process was started with.
std::vector<std::string> daemon_e2e_start_environment(pid_t pid) {
    std::vector<std::string> out;
    std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < all.size();) {
        const auto end = all.find('\0', at);
        out.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Onboarding asks for byok.toml after the first start: the background work
// (here the identity built from what was captured, once consent is given)
// reaches the endpoint written then, with nobody starting anything again.
TEST(DaemonE2E, AnOwnEndpointWrittenAfterTheStartReachesTheBackgroundWork) {
    DaemonE2eHome home;
    tarnwick::testing::FakeDaemon server;
    answer_as_model(server, "Name: Robin\nRole: release engineer");
    fs::create_directories(home.data());
    std::ofstream(home.data() / ".seed-consent") << "1";
    TestDaemon d(home, {tarnwick::testing::scene_variable(
                           home, tarnwick::testing::browser_page_scene(
                                     "Release checklist - Google Chrome", "https://docs.example/release",
                                     "Release checklist: tag the build, write the notes."))});
    ASSERT_TRUE(d.port) << d.why();
    const pid_t pid = d.pid();
    ASSERT_TRUE(eventually([&] { return first_snapshot(home.database()).has_value(); })) << d.why();
    EXPECT_TRUE(server.requests().empty());

    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    std::ofstream(home.data() / "byok.toml") << "base_url = \"" << base
                                             << "\"\napi_key = \"k\"\nchat_model = \"c-model\"\n"
                                                "background_model = \"bg-model\"\n";
    ASSERT_TRUE(eventually([&] { return !server.requests_to("/v1/chat/completions").empty(); }))
        << d.why();
    const auto first = nlohmann::json::parse(server.requests_to("/v1/chat/completions").front().body);
    EXPECT_EQ(first.value("model", ""), "bg-model");
    // The same process goes on serving, with the new settings.
    ASSERT_TRUE(d.running()) << d.why();
    EXPECT_EQ(d.pid(), pid);
    ASSERT_TRUE(eventually([&] {
        auto h = health(*home.port());
        return h && h->value("status", "") == "ok";
    })) << d.why();
    EXPECT_EQ(home.logs().find("no LLM API key configured"), std::string::npos) << home.logs();
    EXPECT_NE(home.logs().find("model settings changed (provider=byok base_url=" + base), std::string::npos)
        << home.logs();
    d.signal(SIGINT);
    ASSERT_EQ(d.wait(), 0) << d.err();
}

}  // namespace

// Every thread of a serving daemon but its main one goes by a name of its
// own, so that top, a profiler or /proc tell them apart. A thread names itself
// as its first step and goes by the program's name until then, so one seen
// unnamed while it starts is not a fault; one that stays so is.
TEST(DaemonE2E, EveryThreadButTheMainOneHasANameOfItsOwn) {
    DaemonE2eHome home;
    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.err();
    const std::string task = "/proc/" + std::to_string(d.pid()) + "/task/";
    const auto unnamed_now = [&](std::size_t* seen) {
        std::vector<std::string> out;
        for (const auto& t : std::filesystem::directory_iterator(task)) {
            if (t.path().filename() == std::to_string(d.pid())) continue;
            if (seen) ++*seen;
            if (slurp((t.path() / "comm").string()) == "tarnwick_d\n") out.push_back(t.path().filename().string());
        }
        return out;
    };
    std::size_t threads = 0;
    unnamed_now(&threads);
    EXPECT_GT(threads, 0u);
    // One that stays unnamed is shown with what it waits in and its system
    // call, to tell whose thread it is.
    std::vector<std::string> last;
    const bool settled = eventually(
        [&] {
            last.clear();
            for (const auto& tid : unnamed_now(nullptr))
                last.push_back(tid + " in " + slurp(task + tid + "/wchan") + ", call " +
                               slurp(task + tid + "/syscall").substr(0, 40));
            return last.empty();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(settled) << "threads named as the program: " << ::testing::PrintToString(last);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
}

TEST(DaemonE2E, StartedByHandItRunsUnderItsAllocatorSettingsInTheSameProcess) {
    DaemonE2eHome home;
    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.err();
    // The same process (started again in place) runs under the settings the
    // C library read at its start, and knows the user had none of their own.
    std::vector<std::string> tunables;
    for (const auto& e : daemon_e2e_start_environment(d.pid()))
        if (e.starts_with("GLIBC_TUNABLES=") || e.starts_with("TARNWICK_SAVED_GLIBC_TUNABLES=")) tunables.push_back(e);
    // Under its own name still, for the supervisor and the user's tools.
    EXPECT_EQ(slurp("/proc/" + std::to_string(d.pid()) + "/comm"), "tarnwick_d\n");
    std::sort(tunables.begin(), tunables.end());
    ASSERT_EQ(tunables.size(), 2u);
    EXPECT_EQ(tunables[1], "TARNWICK_SAVED_GLIBC_TUNABLES=-");
    // The C library reads the variable in place, cutting what the process's
    // first environment shows of it after its first item (2.36 does); what is
    // left is the start of the daemon's settings.
    const std::string all = "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2:"
                            "glibc.malloc.mmap_threshold=262144";
    EXPECT_TRUE(tunables[0].starts_with("GLIBC_TUNABLES=glibc.malloc.tcache_count=0") && all.starts_with(tunables[0]))
        << tunables[0];
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
}
