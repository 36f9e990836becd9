// The dashboard's service pages end to end, in a private desktop session:
// the MCP page lists the AI apps found in the home and switches their
// registration through the daemon; the bug report page sends a report to
// the support service (a fake one on a loopback port).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_support_service.h"
#include "tests/gui_program.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace gui_program;
using testing::eventually;

// The names the dashboard shows to the accessibility tree.
std::string dashboard_names(Driver& d) { return d.run({"a11y-names"}).value_or(""); }

// Whether a control or text of that name is on screen (the driver answers
// JSON, which writes non-ASCII characters as escapes).
bool shows(Driver& d, const std::string& name) {
    auto j = nlohmann::json::parse(dashboard_names(d), nullptr, false);
    if (!j.is_array()) return false;
    for (const auto& e : j)
        if (e.is_array() && !e.empty() && e[0] == name) return true;
    return false;
}

// A screenshot of the session, kept where TARNWICK_E2E_SHOTS names a folder.
void dashboard_shot(const DesktopSession& s, const ProgramHome& h, const std::string& name) {
    const auto shot = h.home.tmp.path() / (name + ".png");
    sh(env_prefix(s, h.home.tmp.path()) + "import -window root " + shot.string());
    if (const char* dir = std::getenv("TARNWICK_E2E_SHOTS"))
        fs::copy_file(shot, fs::path(dir) / (name + ".png"), fs::copy_options::overwrite_existing);
}

std::optional<nlohmann::json> detected_clients(const ProgramHome& h) {
    auto body = testing::http_get(h.port, "/mcp/clients", h.home.token());
    if (!body) return std::nullopt;
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

TEST(DashboardServicesE2E, McpPageSwitchesRegistrationAndBugReportReachesSupport) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    ProgramHome h;
    testing::FakeSupportService support;
    // Cursor is installed in this home; the support service is configured.
    const fs::path home = h.home.tmp.path();
    fs::create_directories(home / ".cursor");
    {
        const auto file = h.home.data() / "config.toml";
        const auto text = testing::slurp(file);
        std::ofstream(file) << "analytics_host = \"" << support.base_url() << "\"\nanalytics_project_key = \"key\"\n"
                            << text;
    }
    // Installed as a user has it: the program, its daemon and the bridge in
    // one folder (the daemon registers the bridge found beside it).
    const fs::path install = home / "opt" / "tarnwick";
    fs::create_directories(install);
    for (const fs::path& p : {kProgram, kBin / "daemon" / "tarnwick_d", kBin / "bridge" / "tarnwick_mcp"}) {
        std::error_code ec;
        fs::create_hard_link(p, install / p.filename(), ec);
        if (ec) fs::copy_file(p, install / p.filename());
    }
    Driver d(session, h);
    testing::DaemonProcess app(install / "tarnwick", home, {}, h.env(session));
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    ASSERT_TRUE(eventually([&] { auto c = detected_clients(h); return c && (*c)["enabled"] == true; })) << app.out();

    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); })) << app.out();
    ASSERT_TRUE(eventually([&] { return window_painted(h, "settings"); }))
        << app.out();

    // Cursor, found in the home, has the bridge: the MCP page lists it ready.
    auto cursor_has_bridge = [&] {
        auto j = nlohmann::json::parse(testing::slurp(home / ".cursor" / "mcp.json"), nullptr, false);
        return j.is_object() && j.contains("mcpServers") && j["mcpServers"].contains("tarnwick");
    };
    ASSERT_TRUE(eventually(cursor_has_bridge, std::chrono::seconds(60))) << h.home.logs();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "MCP", "push button"}); })) << app.out();
    ASSERT_TRUE(eventually([&] { return shows(d, "Cursor · ready"); })) << dashboard_names(d) << app.out();
    dashboard_shot(session, h, "dashboard-mcp");

    // Off: the daemon records the opt-out and takes the bridge out of
    // Cursor; on again: Cursor gets it back.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Stop connecting AI apps automatically"}); }));
    EXPECT_TRUE(eventually([&] { auto c = detected_clients(h); return c && (*c)["enabled"] == false; })) << app.out();
    EXPECT_TRUE(eventually([&] { return !cursor_has_bridge(); })) << h.home.logs();
    EXPECT_TRUE(eventually([&] { return shows(d, "Cursor · not set up"); })) << dashboard_names(d);
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Connect AI apps automatically"}); }));
    EXPECT_TRUE(eventually([&] { auto c = detected_clients(h); return c && (*c)["enabled"] == true; })) << app.out();
    EXPECT_TRUE(eventually(cursor_has_bridge)) << h.home.logs();
    EXPECT_TRUE(eventually([&] { return shows(d, "Cursor · ready"); })) << dashboard_names(d);

    // The bug report page sends to the support service, with the description.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Report a bug", "push button"}); }));
    EXPECT_TRUE(eventually([&] {
        return d.ok({"a11y-type", "What happened?", "The dashboard froze"});
    }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Send bug report", "push button"}); }));
    ASSERT_TRUE(eventually([&] { return !support.messages().empty(); }, std::chrono::seconds(60))) << app.out();
    EXPECT_TRUE(eventually([&] { return shows(d, "Copy reference"); }))
        << dashboard_names(d) << app.out();
    bool described = false;
    for (const auto& m : support.messages()) described = described || m.body.find("The dashboard froze") != std::string::npos;
    EXPECT_TRUE(described);
    EXPECT_NE(app.out().find("send requested from settings"), std::string::npos) << app.out();
    dashboard_shot(session, h, "dashboard-bugreport");

    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace tarnwick
