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
#include "testing/fake_account_service.h"
#include "testing/fake_model_server.h"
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

// The time of day, in seconds, of the first log line holding `needle`.
std::optional<double> log_time(const std::string& log, const std::string& needle) {
    const auto at = log.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const auto line = log.rfind('\n', at);
    const auto start = line == std::string::npos ? 0 : line + 1;
    // 2026-12-31T08:22:28.041356Z
    if (log.size() < start + 26 || log[start + 10] != 'T') return std::nullopt;
    const auto num = [&](std::size_t i, std::size_t n) { return std::stod(log.substr(start + i, n)); };
    return num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 9);
}

// The daemon the program started: its child named tarnwick_d.
std::optional<pid_t> daemon_child(pid_t parent) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = testing::slurp(e.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != "tarnwick_d") continue;
        if (std::atoi(stat.c_str() + close + 4) == parent) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

std::optional<nlohmann::json> capture_status(const ProgramHome& h) {
    auto body = testing::http_get(h.port, "/capture/status", h.home.token());
    if (!body) return std::nullopt;
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

TEST(DesktopProgramE2E, RunsItsDaemonTrayDashboardLinksAndExitsCleanly) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    DesktopSession session;
    // A compositing manager draws the session, as on a user's desktop.
    start_compositor(session);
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
    EXPECT_EQ((*control_health)["last_seq"], 0);
    EXPECT_EQ((*control_health)["taps_seen"], 0);
    auto guide = nlohmann::json::parse(testing::http_get(h.control, "/guide").value_or(""), nullptr, false);
    ASSERT_TRUE(guide.is_object()) << app.out();
    EXPECT_EQ(guide["presses"], nlohmann::json::array());
    auto lifecycle = nlohmann::json::parse(testing::http_get(h.control, "/lifecycle").value_or(""), nullptr, false);
    ASSERT_TRUE(lifecycle.is_object());
    EXPECT_EQ(lifecycle["onboarding"]["welcome"], true);
    EXPECT_TRUE(lifecycle["onboarding_ui"].is_null());
    auto posted = testing::http_post_reply(h.control, "/message", "", R"({"text":"Hello from the harness"})");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(nlohmann::json::parse(posted->body), (nlohmann::json{{"sent", true}}));

    // A nudge the daemon has ready (checked once the tray is up).
    const auto now = std::to_string(std::time(nullptr));
    ASSERT_TRUE(testing::exec(h.home.database(),
                              "INSERT INTO nudges (nudge_id, kind, scheduled_for, title, body, status, created_at, "
                              "sent_at) VALUES ('e2e-nudge', 'feature_release', " + now + ", 'New here', 'Try it', "
                              "'ready', " + now + ", " + now + ")"));

    // The program registered itself as the desktop's handler of its links.
    EXPECT_TRUE(eventually([&] {
        return testing::slurp(h.home.tmp.path() / ".local/share/applications/io.tarnwick.Tarnwick.desktop")
                   .find("MimeType=x-scheme-handler/tarnwick;") != std::string::npos;
    }));

    // Launch at login: an autostart entry that starts this program.
    EXPECT_TRUE(eventually([&] {
        return testing::slurp(h.home.tmp.path() / ".config/autostart/io.tarnwick.Tarnwick.desktop")
                   .find("Exec=\"" + fs::canonical(kProgram).string() + "\"") != std::string::npos;
    }));

    // The tray item is on the session bus, with its menu.
    ASSERT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "Active"; })) << app.out();
    auto labels = d.run({"tray-labels"});
    ASSERT_TRUE(labels);
    for (const char* l : {"Dashboard", "Pause for 30 min", "Share last inline rewrite", "Quit"})
        EXPECT_NE(labels->find(l), std::string::npos) << *labels << app.out();
    // Capture runs: there is nothing to resume.
    EXPECT_EQ(labels->find("Resume capture"), std::string::npos) << *labels;
    EXPECT_NE(labels->find("Open Aquarium"), std::string::npos) << *labels;

    // The companion chat panel's page listens to in-app messages from its
    // first peek on: the daemon's nudge is claimed on the delivery loop's
    // first look (5 s after start), shown as a card at the panel's edge, and
    // only then marked seen in the daemon.
    EXPECT_TRUE(eventually([&] {
        return testing::first_text(h.home.database(), "SELECT status FROM nudges WHERE nudge_id='e2e-nudge'") !=
               std::optional<std::string>("ready");
    }, std::chrono::seconds(60))) << app.out();
    EXPECT_TRUE(eventually([&] { return app.out().find("companion(window): card window 372x108 at (454,0)") !=
                                        std::string::npos; })) << app.out();
    EXPECT_NE(app.out().find("proactive delivery: sending nudge"), std::string::npos) << app.out();

    // The tray's chat item slides the panel out at the top edge of the
    // screen, at its full size, with the keyboard.
    ASSERT_TRUE(d.ok({"tray-click", "Open Aquarium"}));
    EXPECT_TRUE(eventually([&] {
        return app.out().find("companion_panel::open_chat: emitted (source=tray-open-aquarium") != std::string::npos;
    })) << app.out();
    auto panel_geometry = [&]() -> std::string {
        auto info = sh(env_prefix(session, h.home.tmp.path()) + "xwininfo -name 'Tarnwick Chat'").value_or("");
        auto field = [&](const std::string& name) {
            auto at = info.find(name);
            if (at == std::string::npos) return std::string("?");
            auto end = info.find('\n', at);
            auto v = info.substr(at + name.size(), end - at - name.size());
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        };
        return field("Absolute upper-left X:") + "," + field("Absolute upper-left Y:") + " " + field("Width:") + "x" +
               field("Height:") + " " + field("Map State:");
    };
    EXPECT_TRUE(eventually([&] { return panel_geometry() == "272,0 736x460 IsViewable"; })) << panel_geometry();
    // A dock matches the program's windows to its desktop entry by the class
    // the entry names.
    {
        const auto entry = testing::slurp(h.home.tmp.path() / ".local/share/applications/io.tarnwick.Tarnwick.desktop");
        const auto at = entry.find("\nStartupWMClass=");
        ASSERT_NE(at, std::string::npos) << entry;
        const auto from = at + std::string("\nStartupWMClass=").size();
        const auto named = entry.substr(from, entry.find('\n', from) - from);
        const auto wm_class = sh(env_prefix(session, h.home.tmp.path()) + "xprop -name 'Tarnwick Chat' WM_CLASS").value_or("");
        EXPECT_NE(wm_class.find("\"" + named + "\""), std::string::npos) << wm_class << " / " << named;
    }
    auto panel_shot = h.home.tmp.path() / "panel.png";
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return sh(env_prefix(session, h.home.tmp.path()) + "import -window root " + panel_shot.string()) &&
               fs::file_size(panel_shot, ec) > 8'000u;
    })) << "the panel was not drawn";
    if (const char* keep = std::getenv("TARNWICK_E2E_PANEL_SCREENSHOT"))
        fs::copy_file(panel_shot, keep, fs::copy_options::overwrite_existing);

    // Pausing from the tray reaches the daemon and the tray shows it.
    ASSERT_TRUE(d.ok({"tray-click", "Pause indefinitely"}));
    EXPECT_TRUE(eventually([&] { auto s = capture_status(h); return s && (*s)["paused"] == true; }));
    EXPECT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "NeedsAttention"; }));
    // Paused, the menu offers the resume in place of the pauses.
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Resume capture"}); })) << d.run({"tray-labels"}).value_or("");
    EXPECT_TRUE(eventually([&] { auto s = capture_status(h); return s && (*s)["paused"] == false; }));
    EXPECT_TRUE(eventually([&] {
        const auto now = d.run({"tray-labels"}).value_or("");
        return now.find("Pause for 30 min") != std::string::npos && now.find("Resume capture") == std::string::npos;
    })) << d.run({"tray-labels"}).value_or("");
    EXPECT_TRUE(eventually([&] { auto p = tray_props(d); return p && (*p)["status"] == "Active"; }));

    // The dashboard opens, drawn by the embedded front-end.
    ASSERT_TRUE(d.ok({"tray-click", "Dashboard"}));
    ASSERT_TRUE(eventually([&] { return window_painted(h, "settings"); }))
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

    // The dashboard stays out of the taskbar until the tray's item puts it
    // there, and goes again when asked.
    // The loop ends with true: its status is otherwise that of the last
    // window listed, and sh() drops the output of a command that failed,
    // so the state would read empty whenever a window mapped after the
    // dashboard (a card of the companion) stands last in the list.
    auto dashboard_state = [&] {
        return sh(env_prefix(session, h.home.tmp.path()) +
                  "sh -c 'for w in $(xprop -root _NET_CLIENT_LIST | sed \"s/.*# //; s/,//g\"); do "
                  "xprop -id $w _NET_WM_NAME | grep -q \"Tarnwick Dashboard\" && xprop -id $w _NET_WM_STATE; done; true'")
            .value_or("");
    };
    EXPECT_TRUE(eventually([&] { return dashboard_state().find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos; }))
        << dashboard_state();
    ASSERT_TRUE(d.ok({"tray-click", "Show in Window List"})) << d.run({"tray-labels"}).value_or("");
    EXPECT_TRUE(eventually([&] {
        const auto st = dashboard_state();
        return st.find("_NET_WM_STATE") != std::string::npos && st.find("SKIP_TASKBAR") == std::string::npos;
    })) << dashboard_state();
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Hide from Window List"}); })) << d.run({"tray-labels"}).value_or("");
    EXPECT_TRUE(eventually([&] { return dashboard_state().find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos; }))
        << dashboard_state();

    // Every command has one handler, and no window's page calls a command
    // its window is not granted (the helper overlays included).
    EXPECT_EQ((app.out() + app.err()).find("registered twice"), std::string::npos) << app.out();
    EXPECT_EQ((app.out() + app.err()).find("commands: refused"), std::string::npos) << app.out();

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

    // A daemon stopped in its tracks (SIGSTOP: its port still takes
    // connections, nothing answers): Home says so instead of showing
    // counts, the program logs it and its health check looks at once
    // rather than at its next round, and a daemon answers again.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Home", "push button"}); })) << app.out();
    ASSERT_TRUE(eventually([&] { return d.run({"a11y-text"}).value_or("").find("Activity") != std::string::npos; }));
    const auto stopped = daemon_child(app.pid());
    ASSERT_TRUE(stopped) << "no daemon process under the program";
    ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
    // The user comes back to Home.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Privacy", "push button"}); }));
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Home", "push button"}); }));
    const std::string banner = "background service is not answering";
    EXPECT_TRUE(eventually([&] { return d.run({"a11y-text"}).value_or("").find(banner) != std::string::npos; },
                           std::chrono::seconds(60)))
        << d.run({"a11y-text"}).value_or("");
    const auto page_unanswered = "the daemon does not answer";
    const auto probe_failed = "health: daemon probe failed once";
    EXPECT_TRUE(eventually([&] {
        return app.out().find(page_unanswered) != std::string::npos && app.out().find(probe_failed) != std::string::npos;
    }, std::chrono::seconds(60))) << app.out();
    // The health check looked because the page went unanswered, not at its
    // next round (every 30 s), unless that round had already found it: the
    // page's unanswered ask woke the check, and the failed probe is the one
    // that wake started (by the order of the log, never by how fast a busy
    // machine got there).
    const auto page_at = log_time(app.out(), page_unanswered), probe_at = log_time(app.out(), probe_failed);
    ASSERT_TRUE(page_at && probe_at) << app.out();
    if (*probe_at > *page_at) {
        const auto looked_at = log_time(app.out(), "health: a request to the daemon went unanswered");
        ASSERT_TRUE(looked_at) << app.out();
        EXPECT_GE(*looked_at, *page_at) << app.out();
        EXPECT_LE(*looked_at, *probe_at) << app.out();
    }
    // The stopped daemon is replaced, and Home shows the counts again.
    EXPECT_TRUE(eventually([&] { return app.out().find("the daemon answers again") != std::string::npos; },
                           std::chrono::seconds(90))) << app.out();
    EXPECT_TRUE(eventually([&] { return d.run({"a11y-text"}).value_or(banner).find(banner) == std::string::npos; },
                           std::chrono::seconds(30)));
    ::kill(*stopped, SIGCONT);  // a daemon not replaced goes on, so that it can stop
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out();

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

namespace tarnwick {
namespace {

std::string observed_beat(const ProgramHome& h) { return onboarding_seen(h).value("beat", ""); }

// A new user with no account service and a model endpoint of their own:
// the first start shows onboarding, which passes its sign-in beat, resumes
// at its beat after a restart, ends with the tray's Skip and runs again
// from the dashboard's tutorials page.
TEST(DesktopProgramE2E, FirstStartShowsOnboardingWhichResumesSkipsAndReplays) {
    if (auto missing = DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/import")) GTEST_SKIP() << "import (imagemagick) is not installed (scripts/setup installs it)";
    if (!sh("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")'"))
        GTEST_SKIP() << "python3-gi with Atspi is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    testing::FakeModelServer model;
    DesktopSession session;
    ProgramHome h(false);
    std::ofstream(h.home.data() / "byok.toml") << "base_url = \"" << model.base_url() << "/v1\"\nchat_model = \"m\"\n";
    fs::permissions(h.home.data() / "byok.toml", fs::perms::owner_read | fs::perms::owner_write);
    Driver d(session, h);

    std::optional<testing::DaemonProcess> app;
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    ASSERT_TRUE(eventually([&] { return window_painted(h, "onboarding"); }))
        << app->out() << app->err();
    EXPECT_FALSE(window_painted(h, "settings")) << window_state(h, "settings").dump() << " the first start is onboarding's";
    auto shot = h.home.tmp.path() / "onboarding.png";
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return sh(env_prefix(session, h.home.tmp.path()) + "import -window root " + shot.string()) &&
               fs::file_size(shot, ec) > 8'000u;
    })) << "the onboarding window was not drawn";
    if (const char* keep = std::getenv("TARNWICK_E2E_ONBOARDING_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    // The sign-in beat says the own endpoint is in use and goes on; then consent.
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Continue", "push button"}); })) << app->out();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Allow and continue", "push button"}); })) << app->out();
    ASSERT_TRUE(eventually([&] {
        auto r = onboarding_record(h);
        return r && (*r)["signin"] == true && (*r)["consent"] == true;
    })) << app->out();

    // A restart mid-way resumes at the reveal.
    app->signal(SIGINT);
    EXPECT_EQ(app->wait(), 0);
    app.reset();
    app.emplace(kProgram, h.home.tmp.path(), std::vector<std::string>{}, h.env(session));
    ASSERT_TRUE(eventually([&] { return observed_beat(h) == "reveal"; }, std::chrono::seconds(60))) << app->out();

    // The tray's Skip ends it.
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Skip onboarding"}); })) << d.run({"tray-labels"}).value_or("");
    ASSERT_TRUE(eventually([&] {
        auto r = onboarding_record(h);
        return r && (*r)["rep"] == true && (*r)["welcome"] == true;
    })) << app->out();

    // The dashboard's tutorials page runs it again.
    ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); })) << d.run({"tray-labels"}).value_or("");
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Tutorials", "push button"}); })) << app->out();
    ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Replay", "push button"}); })) << app->out();
    ASSERT_TRUE(eventually([&] {
        auto r = onboarding_record(h);
        return r && (*r)["signin"] == false && (*r)["welcome"] == false;
    })) << app->out();
    EXPECT_TRUE(eventually([&] { return observed_beat(h) == "signin"; }, std::chrono::seconds(30))) << app->out();

    app->signal(SIGINT);
    EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// With an account service, a session lost from the data folder comes back
// from this user's login keyring (a keyring daemon of the test's own
// session), and the session is then refreshed in the background.
TEST(DesktopProgramE2E, TheSessionComesBackFromTheLoginKeyringAndIsRefreshed) {
    if (auto missing = DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/gnome-keyring-daemon"))
        GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup installs it)";
    if (!sh("/usr/bin/python3 -c 'import gi; gi.require_version(\"Secret\", \"1\")'"))
        GTEST_SKIP() << "python3-gi with Secret is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    testing::FakeAccountService account;
    // Access tokens that expire within the reuse margin: every check refreshes.
    account.set_token(testing::make_token(R"({"sub":"user-7","exp":)" + std::to_string(std::time(nullptr) + 60) + "}"));
    DesktopSession session;
    session.start({"/bin/sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
    ProgramHome h(true);
    fs::remove(h.home.data() / "session.json");
    {
        testing::ScopedEnv env;
        env.set("HOME", h.home.tmp.path().string());
        auto cfg = config::load_config();
        ASSERT_TRUE(cfg);
        cfg->account_service_base_url = account.base_url();
        ASSERT_TRUE(config::save_at(*cfg, h.home.data() / "config.toml"));
    }
    const auto store = h.home.tmp.path() / "store_token.py";
    std::ofstream(store) << "import gi\ngi.require_version('Secret', '1')\nfrom gi.repository import Secret\n"
                            "s = Secret.Schema.new('org.tarnwick.Credential', Secret.SchemaFlags.NONE, {'target': "
                            "Secret.SchemaAttributeType.STRING, 'user': Secret.SchemaAttributeType.STRING, 'comment': "
                            "Secret.SchemaAttributeType.STRING})\n"
                            "Secret.password_store_sync(s, {'target': 'auth-session-token-v2.com.velto.tarnwick', "
                            "'user': 'auth-session-token-v2', 'comment': 'test'}, Secret.COLLECTION_DEFAULT, 'Tarnwick', "
                            "'stored-token', None)\n";
    ASSERT_TRUE(eventually([&] {
        return sh(env_prefix(session, h.home.tmp.path()) + "/usr/bin/python3 " + store.string()).has_value();
    })) << "the keyring daemon did not come up";

    auto env = h.env(session);
    env["TARNWICK_E2E_SESSION_CHECK_S"] = "2";
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {}, env);
    ASSERT_TRUE(eventually([&] {
        return testing::slurp(h.home.data() / "session.json").find("user-7") != std::string::npos;
    })) << app.out() << app.err();
    EXPECT_TRUE(eventually([&] {
        return app.out().find("restored session from the secret store (legacy_item=false)") != std::string::npos;
    })) << app.out();
    ASSERT_FALSE(account.requests().empty());
    EXPECT_EQ(account.requests()[0].authorization, "Bearer stored-token");
    // The background check refreshes the short-lived access token.
    const auto first = account.request_count();
    EXPECT_TRUE(eventually([&] { return account.request_count() > first; }, std::chrono::seconds(30))) << app.out();
    EXPECT_EQ(app.out().find("stored-token"), std::string::npos) << "the token is never logged";

    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0);
}

// The test-control listener is there only under a test run: the same
// program started outside one has nothing on that port.
TEST(DesktopProgramE2E, OutsideATestRunThereIsNoTestControl) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    DesktopSession session;
    ProgramHome h;
    auto env = h.env(session);
    env["TARNWICK_E2E"] = "0";
    testing::DaemonProcess app(kProgram, h.home.tmp.path(), {}, env);
    // The listener would start before the daemon (see the start-up order).
    ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
    EXPECT_FALSE(testing::http_get(h.control, "/health"));
    EXPECT_EQ(app.out().find("control listener"), std::string::npos) << app.out();
    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0) << app.out() << app.err();
}

}  // namespace
}  // namespace tarnwick
