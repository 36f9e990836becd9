// The desktop program end to end, in a private desktop session: Xvfb, the
// openbox window manager and a session bus of its own. The program starts
// and supervises its daemon, shows its tray item, opens the dashboard drawn
// by the embedded front-end, passes pauses and ignore rules to the daemon,
// hands a second start's link to the first, and exits cleanly on Ctrl-C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/account/auth.h"
#include "core/settings/config.h"
#include "testing/daemon_process.h"
#include "testing/db_peek.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tests/gui_program.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

using namespace gui_program;

std::optional<nlohmann::json> tray_props(Driver& d) {
    auto out = d.run({"tray-props"});
    if (!out) return std::nullopt;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<nlohmann::json> capture_status(const ProgramHome& h) {
    auto body = testing::http_get(h.port, "/capture/status", h.home.token());
    if (!body) return std::nullopt;
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

TEST(DesktopProgramE2E, RunsItsDaemonTrayDashboardLinksAndExitsCleanly) {
    if (auto missing = DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/import")) GTEST_SKIP() << "import (imagemagick) is not installed (scripts/setup installs it)";
    if (!sh("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")'"))
        GTEST_SKIP() << "python3-gi with Atspi is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    ProgramHome h;
    Driver d(session, h);

    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {}, h.env(session));
    // The program starts its daemon on the configured port and keeps it.
    auto port = testing::wait_until_serving(h.home, app);
    ASSERT_TRUE(port) << app.out() << app.err();
    EXPECT_EQ(*port, h.port);
    EXPECT_TRUE(fs::exists(h.home.data() / "app-alive.json"));
    // Under the test the program serves its test-control documents, and an
    // in-app message posted there is accepted.
    std::optional<nlohmann::json> control_health;
    ASSERT_TRUE(eventually([&] {
        auto body = testing::http_get(h.control, "/health");
        if (!body) return false;
        control_health = nlohmann::json::parse(*body, nullptr, false);
        return control_health->is_object();
    })) << app.out();
    EXPECT_EQ((*control_health)["ok"], true);
    EXPECT_EQ((*control_health)["onboarding_done"], true);
    EXPECT_EQ((*control_health)["pid"], app.pid());
    auto lifecycle = nlohmann::json::parse(testing::http_get(h.control, "/lifecycle").value_or(""), nullptr, false);
    ASSERT_TRUE(lifecycle.is_object());
    EXPECT_EQ(lifecycle["onboarding"]["welcome"], true);
    EXPECT_TRUE(lifecycle["onboarding_ui"].is_null());
    auto posted = testing::http_post_reply(h.control, "/message", "", R"({"text":"Hello from the harness"})");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(nlohmann::json::parse(posted->body), (nlohmann::json{{"sent", true}}));

    // A nudge the daemon has ready waits there, unseen: no window of this
    // build shows in-app messages (checked once the tray and dashboard ran).
    const auto now = std::to_string(std::time(nullptr));
    ASSERT_TRUE(testing::exec(h.home.database(),
                              "INSERT INTO nudges (nudge_id, kind, scheduled_for, title, body, status, created_at, "
                              "sent_at) VALUES ('e2e-nudge', 'feature_release', " + now + ", 'New here', 'Try it', "
                              "'ready', " + now + ", " + now + ")"));
    const auto nudge_inserted = std::chrono::steady_clock::now();

    // The program registered itself as the desktop's handler of its links.
    EXPECT_TRUE(eventually([&] {
        return testing::slurp(h.home.tmp.path() / ".local/share/applications/tarnwick.desktop")
                   .find("MimeType=x-scheme-handler/tarnwick;") != std::string::npos;
    }));

    // Launch at login: an autostart entry that starts this program.
    EXPECT_TRUE(eventually([&] {
        return testing::slurp(h.home.tmp.path() / ".config/autostart/tarnwick.desktop")
                   .find("Exec=\"" + fs::canonical(kProgram).string() + "\"") != std::string::npos;
    }));

    // The tray item is on the session bus, with its menu.
    ASSERT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "Active"; })) << app.out();
    auto labels = d.run({"tray-labels"});
    ASSERT_TRUE(labels);
    for (const char* l : {"Dashboard", "Pause for 30 min", "Resume capture", "Share last inline rewrite", "Quit"})
        EXPECT_NE(labels->find(l), std::string::npos) << *labels << app.out();
    // The chat window's page is not built: neither is the window, nor its item.
    EXPECT_EQ(labels->find("Open Aquarium"), std::string::npos) << *labels;

    // Pausing from the tray reaches the daemon and the tray shows it.
    ASSERT_TRUE(d.ok({"tray-click", "Pause indefinitely"}));
    EXPECT_TRUE(eventually([&] { auto s = capture_status(h); return s && (*s)["paused"] == true; }));
    EXPECT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "NeedsAttention"; }));
    ASSERT_TRUE(d.ok({"tray-click", "Resume capture"}));
    EXPECT_TRUE(eventually([&] { auto s = capture_status(h); return s && (*s)["paused"] == false; }));
    EXPECT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "Active"; }));

    // The dashboard opens, drawn by the embedded front-end.
    ASSERT_TRUE(d.ok({"tray-click", "Dashboard"}));
    ASSERT_TRUE(eventually([&] { return app.out().find("window settings: first paint") != std::string::npos; }))
        << app.out();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Privacy", "push button"}); })) << app.out();
    // A screenshot shows the drawn page (a blank window compresses to almost nothing).
    auto shot = h.home.tmp.path() / "dashboard.png";
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return sh(env_prefix(session, h.home.tmp.path()) + "import -window root " + shot.string()) &&
               fs::file_size(shot, ec) > 20'000u;
    })) << "the dashboard was not drawn";
    if (const char* keep = std::getenv("TARNWICK_E2E_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    // Pausing on the privacy page reaches the daemon, and the tray shows it.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Until I resume", "push button"}); }));
    EXPECT_TRUE(eventually([&] { auto s = capture_status(h); return s && (*s)["paused"] == true; })) << app.out();
    EXPECT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "NeedsAttention"; }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Resume", "push button"}); }));
    EXPECT_TRUE(eventually([&] { auto s = capture_status(h); return s && (*s)["paused"] == false; }));

    // A rule added on the ignore list page reaches config.toml.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Ignore list", "push button"}); }));
    auto rule_saved = [&] {
        return testing::slurp(h.home.data() / "config.toml").find("mybank.example") != std::string::npos;
    };
    // Typed and submitted as a user would: the driver answers once the field
    // holds the text, and a try the page was not ready for starts again from
    // an empty field.
    EXPECT_TRUE(eventually([&] {
        if (!d.ok({"a11y-type", "Website, e.g. mybank.com", "mybank.example"})) return false;
        d.ok({"a11y-click", "Exclude site", "push button"});
        return eventually(rule_saved, std::chrono::seconds(15));
    })) << testing::slurp(h.home.data() / "config.toml");

    // The delivery loop looked at least once (5 s after start): the nudge is
    // still unseen, and nothing was claimed.
    std::this_thread::sleep_until(nudge_inserted + std::chrono::seconds(8));
    EXPECT_EQ(testing::first_text(h.home.database(), "SELECT status FROM nudges WHERE nudge_id='e2e-nudge'"), "ready");
    EXPECT_EQ(app.out().find("proactive delivery: sending nudge"), std::string::npos) << app.out();

    // A second start hands its link to the first and ends at once.
    {
        testing::DaemonProcess second(kProgram, h.home.tmp.path(), {"tarnwick://auth?code=secret123"},
                                      h.env(session));
        EXPECT_EQ(second.wait(), 0);  // a loaded machine slows its start; its exit is the signal
    }
    EXPECT_TRUE(eventually([&] { return app.out().find("deep link: received tarnwick://auth") != std::string::npos; }));
    EXPECT_EQ(app.out().find("secret123"), std::string::npos);  // one-time codes are never logged

    // Ctrl-C: the daemon is stopped, the heartbeat record removed, status 0.
    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0);
    EXPECT_FALSE(fs::exists(h.home.data() / "app-alive.json"));
    // Every loop and job of the program ended within a second of the stop
    // request (a late one is named in the log), and the program said so.
    EXPECT_EQ(app.out().find("after the stop request"), std::string::npos) << app.out();
    EXPECT_NE(app.out().find("tarnwick exited"), std::string::npos) << app.out();
    EXPECT_TRUE(eventually([&] { return !testing::http_get(h.port, "/health"); }));

    // What the program, its daemon and its web views stored is for this
    // user alone (the folders the harness made beforehand included).
    for (const fs::path& root : {h.home.data(), h.home.tmp.path() / ".local/share/com.velto.tarnwick"}) {
        auto open_to_others = [](const fs::path& p) {
            struct stat st{};
            return ::lstat(p.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077);
        };
        EXPECT_FALSE(open_to_others(root)) << root;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            EXPECT_FALSE(open_to_others(it->path())) << it->path();
    }

    // The next start records a clean previous run.
    testing::DaemonProcess again(kProgram, h.home.tmp.path(), {}, h.env(session));
    EXPECT_TRUE(eventually([&] { return again.out().find("event app_launch") != std::string::npos; }));
    EXPECT_NE(again.out().find("\"unclean_previous_exit\":false"), std::string::npos) << again.out();
    EXPECT_EQ(again.out().find("did not exit cleanly"), std::string::npos);
    ASSERT_TRUE(testing::wait_until_serving(h.home, again));
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0);
}

}  // namespace
}  // namespace tarnwick
