#include "daemon/inline/process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/sim/sim_desktop.h"

namespace tarnwick::inline_windows {
namespace {

using nlohmann::json;

std::shared_ptr<platform::sim::SimDesktop> processes() {
    auto sim = platform::sim::SimDesktop::load_json(json{
        {"processes",
         {{{"pid", 200}, {"image", "C:\\Apps\\Chat\\chat.exe"}, {"start_time", 100}},
          {{"pid", 300}, {"image", "C:\\EdgeWebView\\msedgewebview2.exe"}, {"parent", 200}, {"start_time", 150}},
          {{"pid", 310}, {"image", "C:\\EdgeWebView\\msedgewebview2.exe"}, {"parent", 320}, {"start_time", 150}},
          {{"pid", 320}, {"image", "C:\\Apps\\Young\\young.exe"}, {"start_time", 900}},
          {{"pid", 400}, {"image", "C:\\Browser\\browser.exe"}, {"start_time", 1}},
          {{"pid", 401}, {"image", "c:\\browser\\BROWSER.exe"}, {"start_time", 2}},
          {{"pid", 500}, {"image", "C:\\Windows\\dllhost.exe"}, {"start_time", 1}},
          {{"pid", 501}, {"image", "C:\\Windows\\dllhost.exe"}, {"start_time", 1}},
          {{"pid", 600}, {"image", "C:\\Code\\Code.exe"}},
          {{"pid", 601}, {"image", "C:\\x\\archive.tar.exe"}}}}});
    EXPECT_TRUE(sim.has_value());
    return *sim;
}

TEST(ProcessIdentity, ChainsDecideWhatIsOneApplication) {
    auto sim = processes();
    auto services = sim->services();
    auto& d = *services.desktop;
    EXPECT_TRUE(same_application(d, 300, 200));   // a WebView2 child and its host
    EXPECT_TRUE(same_application(d, 400, 401));   // one installed program
    EXPECT_FALSE(same_application(d, 500, 501));  // a generic host runs unrelated programs
    EXPECT_FALSE(same_application(d, 310, 320));  // the "parent" is younger: a reused id
    EXPECT_EQ(process_chain(d, 310).size(), 1u);
    EXPECT_FALSE(same_application(d, 0, 5));
    EXPECT_TRUE(same_application(d, 7, 7));
    EXPECT_EQ(describe(process_chain(d, 200), 200), "chat.exe (pid 200)");
    EXPECT_EQ(describe({}, 42), "pid 42");
}

TEST(ProcessIdentity, NamesOfWebViewsHostsAndOwnPrograms) {
    EXPECT_TRUE(is_webview_child_name(" MSEdgeWebView2.EXE "));
    EXPECT_TRUE(is_webview_child_name("msedgewebview2"));
    EXPECT_FALSE(is_webview_child_name("msedgewebview2x.exe"));
    for (const char* n : {"Tarnwick.exe", "tarnwick_d", "tarnwick-mcp.exe"}) EXPECT_TRUE(is_own_program_name(n)) << n;
    EXPECT_FALSE(is_own_program_name("tarnwick2.exe"));
    EXPECT_TRUE(is_generic_host_name("Python.exe"));
}

TEST(AppIdentity, AppNamesTerminalsAndOffice) {
    auto sim = processes();
    auto services = sim->services();
    auto& d = *services.desktop;
    EXPECT_EQ(app_name_for_pid(d, 600), "Code");
    EXPECT_EQ(app_name_for_pid(d, 601), "archive.tar");
    EXPECT_EQ(app_name_for_pid(d, 0), "unknown");
    EXPECT_EQ(app_name_for_pid(d, -1), "unknown");
    EXPECT_TRUE(is_terminal_app("WindowsTerminal"));
    EXPECT_TRUE(is_terminal_app("PowerShell"));
    EXPECT_FALSE(is_terminal_app("bash"));
    EXPECT_TRUE(is_office_app("WINWORD"));
}

}  // namespace
}  // namespace tarnwick::inline_windows
