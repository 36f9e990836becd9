// A collection against the real daemon, started by the supervisor in a
// temporary home: every member of the report has the type it must have,
// the daemon's bundle is in it, and this program's recent model call is
// listed with its system prompt (withheld only in the preview copy), also
// when collected through the page's command.
#include <gtest/gtest.h>

#include "core/desktop/withheld.h"
#include "gui/settings/source.h"
#include "gui/bug_report/collect.h"
#include "gui/bug_report/report.h"
#include "gui/bug_report/send.h"
#include "gui/client/test_listener.h"
#include "gui/sidecar/supervisor.h"
#include "gui/sidecar/test_home.h"
#include "testing/daemon_process.h"

namespace tarnwick::gui::bug_report {
namespace {

using tarnwick::testing::eventually;

bool collect_daemon_ready(std::uint16_t port) {
    auto c = client::client_for_port(port);
    return c && client::fetch_health(*c).kind == client::DaemonHealth::Kind::Ready;
}

TEST(BugReportCollectE2E, ReportMembersHaveTheirTypes) {
    sidecar::test::TestHome home;
    auto sup = sidecar::Supervisor::start(home.options());
    ASSERT_TRUE(eventually([&] { return collect_daemon_ready(home.port); }));

    const std::string prompt = "You are Tarnwick's rewrite helper. Follow the house style.";
    {
        auto g = diag::LlmTraceGuard::open("gateway", "responses", "m-e2e");
        ASSERT_NE(g.trace(), nullptr) << "diagnostics are off in this environment";
        g.trace()->messages = {{"system", prompt, {}, std::nullopt, false}, {"user", "hi", {}, std::nullopt, false}};
        g.trace()->completed = true;
        diag::push_llm_trace(g);
    }
    auto ring = std::make_shared<diag::LogRing>();
    ring->push(log::Level::error, "tarnwick_lib::test", "token=abc123secret failed");

    Sources src;
    src.settings = settings::SettingsSource().reader();
    src.log_ring = ring;
    src.app_data = [&] { return home.tmp.path() / "app"; };
    src.distinct_id = [] { return std::string("anon-e2e"); };
    src.autostart = [] { return json{{"enabled", false}}; };
    const json doc = collect(src, "11111111-2222-4333-8444-555555555555", {std::nullopt, std::nullopt, std::nullopt});

    struct Row {
        const char* pointer;
        json::value_t type;
    } rows[] = {
        {"/report_id", json::value_t::string},
        {"/created_at", json::value_t::string},
        {"/schema", json::value_t::number_integer},
        {"/source", json::value_t::string},
        {"/description", json::value_t::string},
        {"/reporter/distinct_id", json::value_t::string},
        {"/reporter/signed_in", json::value_t::boolean},
        {"/reporter/user_id", json::value_t::null},
        {"/reporter/email", json::value_t::null},
        {"/app/role", json::value_t::string},
        {"/app/version", json::value_t::string},
        {"/app/os", json::value_t::string},
        {"/app/arch", json::value_t::string},
        {"/app/build", json::value_t::string},
        {"/app/diagnostics_enabled", json::value_t::boolean},
        {"/app/recent_logs", json::value_t::array},
        {"/app/recent_logs/0/ts_ms", json::value_t::number_integer},
        {"/app/recent_logs/0/level", json::value_t::string},
        {"/app/recent_logs/0/target", json::value_t::string},
        {"/app/recent_logs/0/message", json::value_t::string},
        {"/app/llm_traces", json::value_t::array},
        {"/inline_rewrites/trace_order", json::value_t::string},
        {"/inline_rewrites/rounds_retained", json::value_t::number_unsigned},
        {"/inline_rewrites/note", json::value_t::string},
        {"/inline_rewrites/traces", json::value_t::array},
        {"/health/state", json::value_t::string},
        {"/health/reason", json::value_t::string},
        {"/autostart", json::value_t::object},
        {"/permissions/accessibility/trusted", json::value_t::boolean},
        {"/permissions/accessibility/working", json::value_t::boolean},
        {"/permissions/accessibility/daemon_reachable", json::value_t::boolean},
        {"/permissions/accessibility/daemon_starting", json::value_t::boolean},
        {"/permissions/microphone", json::value_t::string},
        {"/permissions/secure_input/active", json::value_t::boolean},
        {"/flags/enabled", json::value_t::object},
        {"/flags/settings", json::value_t::object},
        {"/flags/build_info", json::value_t::string},
        {"/daemon/reachable", json::value_t::string},
        {"/daemon/bundle", json::value_t::object},
        {"/daemon/bundle/llm_traces", json::value_t::array},
        {"/client", json::value_t::null},
    };
    for (const auto& r : rows) {
        const json::json_pointer p(r.pointer);
        ASSERT_TRUE(doc.contains(p)) << r.pointer;
        const auto t = doc.at(p).type();
        const bool integer_ok = r.type == json::value_t::number_integer && t == json::value_t::number_unsigned;
        EXPECT_TRUE(t == r.type || integer_ok) << r.pointer << " is " << doc.at(p).type_name();
    }
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["source"], "unknown");
    EXPECT_EQ(doc["description"], "");
    EXPECT_EQ(doc["health"]["state"], "unknown");
    EXPECT_EQ(doc["daemon"]["reachable"], "Ready");
    EXPECT_FALSE(doc["daemon"].contains("error"));
    EXPECT_EQ(doc["permissions"]["accessibility"]["daemon_reachable"], true);
    EXPECT_EQ(doc["app"]["recent_logs"][0]["message"], "token=[redacted] failed");
    EXPECT_TRUE(doc["created_at"].get<std::string>().ends_with("+00:00"));

    const json& traces = doc["app"]["llm_traces"];
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back()["model"], "m-e2e");
    EXPECT_EQ(traces.back()["messages"][0]["content"], prompt);
    EXPECT_EQ(withheld_copy(doc)["app"]["llm_traces"].back()["messages"][0]["content"], withheld::withheld_instructions_marker(prompt));

    // The written report lists its members in byte order.
    const std::string text = doc.dump();
    EXPECT_LT(text.find("\"app\""), text.find("\"autostart\""));
    EXPECT_LT(text.find("\"autostart\""), text.find("\"client\""));
    EXPECT_LT(text.find("\"client\""), text.find("\"created_at\""));
    EXPECT_LT(text.find("\"arch\""), text.find("\"build\""));

    // The page's command collects the same way: its summary reads the
    // daemon's own bundle, and the preview withholds the prompt.
    CommandTable table;
    register_bug_report_commands(table, {src, std::make_shared<LastCollected>(), {}});
    CommandContext ctx{"bug_report_collect", "settings", nullptr};
    auto reply = (*table.find("bug_report_collect"))(json{{"description", "e2e"}, {"source", "tray"}}, ctx);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ((*reply)["summary"]["daemon_reachable"], "Ready");
    EXPECT_TRUE((*reply)["summary"]["daemon_version"].is_string()) << (*reply)["summary"].dump();
    EXPECT_EQ((*reply)["summary"]["source"], "tray");
    const std::string preview = (*reply)["preview"];
    EXPECT_EQ(preview.find(prompt), std::string::npos);
    EXPECT_NE(preview.find(withheld::withheld_instructions_marker(prompt)), std::string::npos);

    // Without a daemon on the configured port the section says so and
    // carries the failure.
    Sources gone = src;
    gone.settings = [port = client::test::free_port()]() -> Result<config::Config> {
        auto c = config::Config::defaults();
        c.mcp_port = port;
        return c;
    };
    const json down = collect(gone, "id-2", {});
    EXPECT_EQ(down["daemon"]["reachable"], "Unreachable");
    EXPECT_TRUE(down["daemon"]["error"].is_string());
    EXPECT_FALSE(down["daemon"].contains("bundle"));
    EXPECT_EQ(down["permissions"]["accessibility"]["daemon_reachable"], false);
}

}  // namespace
}  // namespace tarnwick::gui::bug_report
