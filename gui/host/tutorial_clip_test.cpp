// The onboarding's tutorial clips as the program plays them: the embedded
// front-end's companion page loads a clip from the program's own page
// scheme, WebKit decodes and plays it to its end, and the page reports the
// end. A clip the page could not play, or one that stalled, is logged by the
// page; neither may happen here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/commands/command.h"
#include "gui/host/event_senders.h"
#include "gui/host/webview_host.h"
#include "gui/shell/app_info.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"

const tarnwick::gui::AssetTable& tw_frontend_table();

namespace tarnwick::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(TutorialClips, TheCompanionPlaysAClipFromTheProgramsPagesToItsEnd) {
    if (testing::DesktopSession::missing_program()) GTEST_SKIP() << "Xvfb or openbox is missing (scripts/setup installs them)";
    testing::DesktopSession session;
    session.enter();
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", (session.home() / "data").string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    CommandTable table;
    // The page writes a log line before it reports the clip's end.
    std::mutex logs_mutex;
    std::vector<json> logs;
    register_command(table, "frontend_log", [&](const json& a, CommandContext&) -> Result<json> {
        std::lock_guard l(logs_mutex);
        logs.push_back(a);
        return nullptr;
    });
    register_command(table, "onboarding_is_done", [](const json&, CommandContext&) -> Result<json> { return true; });

    HostHooks hooks;
    bool listening = false;
    std::vector<json> ended;
    hooks.listening = [&](const std::string& event) { listening = listening || event == "tarnwick:tutorial-video"; };
    hooks.emitted = [&](const std::string& event, const json& payload) {
        if (event == "tarnwick:tutorial-video-ended") ended.push_back(payload);
    };
    WebviewHost host(tw_frontend_table(), table, Grants::standard(), hooks);
    // The pages send only what the front-end's event table lets them.
    auto senders = EventSenders::parse(tw_frontend_table().get("/_app/routes.json").value_or(""));
    ASSERT_TRUE(senders) << senders.error().to_string();
    host.set_event_senders(std::move(*senders));
    const auto& windows = configured_windows();
    auto companion = std::find_if(windows.begin(), windows.end(), [](const WindowConfig& w) { return w.label == "companion"; });
    ASSERT_NE(companion, windows.end());
    host.create_window(*companion);
    host.show_window("companion");
    ASSERT_TRUE(pump_until([&] { return listening; }, 60s)) << "the companion page never listened for clips";

    // Clip 2 is the shortest; it plays to its end (eight seconds).
    host.emit("tarnwick:tutorial-video", json{{"clip", 2}});
    EXPECT_TRUE(pump_until([&] { return !ended.empty(); }, 60s)) << "the clip's end was never reported";
    const std::vector<json> want{json{{"clip", 2}}};
    EXPECT_EQ(ended, want);
    std::lock_guard l(logs_mutex);
    for (const auto& line : logs) ADD_FAILURE() << "the page logged: " << line.dump();
}

}  // namespace
}  // namespace tarnwick::gui
