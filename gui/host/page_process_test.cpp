// The windows' pages on a real X server (the private session of the test):
// they share one page process, and each reports its first drawn frame once,
// when the user can see it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "gui/host/gl_off.h"
#include "gui/host/main_thread.h"
#include "gui/host/webview_host.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"

const tarnwick::gui::AssetTable& tw_host_fixture_table();

namespace tarnwick::gui {
namespace {

using nlohmann::json;

// Pumps the main loop until `done` holds or `limit` has passed.
bool pump_host_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The WebKit page processes this test program started.
std::vector<int> host_test_page_processes() {
    std::vector<int> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The lines of a /proc file of a process, split at `separator`.
std::vector<std::string> host_test_proc_lines(const std::string& file, char separator = '\n') {
    std::ifstream f(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line, separator);) out.push_back(line);
    return out;
}

// Whether this is the first test of the process to start GTK. Each test
// needs a process of its own (ctest runs them so): GTK keeps the first
// display it opened for the life of the process, so after the first test's
// session has ended GTK would end the program, and the GL test must start
// GTK itself.
bool first_gtk_of_process() {
    static bool used = false;
    return !std::exchange(used, true);
}

// Each test of this program needs a process of its own (GTK keeps its first
// display). ctest gives it one; run in one process with others (the program
// run by hand, or with a filter that picks several), a test after the first
// runs itself again as this program with a filter for it alone, and passes
// or fails with that run. True when the test is to run here.
bool runs_here() {
    if (first_gtk_of_process()) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "no pipe for the test's own run";
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's own run failed:\n" << text;
    EXPECT_EQ(text.find("[  SKIPPED ]"), std::string::npos) << text;
    return false;
}

// A private desktop session for one test, entered, with the host's data
// folder in the session's home; it records the windows whose page loaded
// (the test page reports its results) and their first paints.
struct HostPaintSession {
    testing::DesktopSession session;
    testing::ScopedEnv env;
    CommandTable table;
    std::vector<std::string> loaded;
    std::map<std::string, json> results;
    std::vector<std::string> painted;

    HostPaintSession() {
        session.enter();
        env.set("XDG_DATA_HOME", std::nullopt);
        register_command(table, "report", [this](const json& a, CommandContext& c) -> Result<json> {
            if (a.value("what", "") == "results")
                run_on_main([this, l = c.window_label, a] {
                    loaded.push_back(l);
                    results[l] = a;
                });
            return nullptr;
        });
    }
    HostHooks hooks() {
        HostHooks h;
        h.first_paint = [this](const std::string& label) { painted.push_back(label); };
        return h;
    }
};

TEST(WebviewHost, WindowsShareOnePageProcessAndReportTheirFirstPaintWhenSeen) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    auto& loaded = s.loaded;
    auto& painted = s.painted;
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());

    // A page loaded in a hidden window has not been seen: no first paint.
    host.preload_window({"login", "/login", "Test", 400, 300});
    ASSERT_TRUE(pump_host_until([&] { return !loaded.empty(); }, std::chrono::seconds(60)));
    pump_host_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(painted.empty());

    host.create_window({"settings", "/settings", "Test", 400, 300});
    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return !painted.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(painted, std::vector<std::string>{"settings"});

    // The hidden page is painted when its window is first shown; hiding and
    // showing again reports nothing more.
    host.show_window("login");
    ASSERT_TRUE(pump_host_until([&] { return painted.size() == 2; }, std::chrono::seconds(60)));
    host.close_window("login");
    host.close_window("settings");
    pump_host_until([] { return false; }, std::chrono::seconds(1));
    host.show_window("login");
    host.show_window("settings");
    pump_host_until([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(painted, (std::vector<std::string>{"settings", "login"}));
    // Both pages run in one page process.
    EXPECT_EQ(host_test_page_processes().size(), 1u);
}

// A window shown after another loads its page only once the other has drawn
// its first frame, so that the one page process draws the window the user
// asked for first; without that frame it loads a few seconds later all the
// same.
TEST(WebviewHost, AWindowShownAfterAnotherLoadsItsPageOnceTheOtherHasPainted) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    using Labels = std::vector<std::string>;

    host.preload_window({"settings", "/settings", "Test", 400, 300});
    ASSERT_TRUE(pump_host_until([&] { return !s.loaded.empty(); }, std::chrono::seconds(60)));
    host.create_window({"companion", "/companion", "Test", 300, 200});
    host.show_window_after("companion", "settings");
    pump_host_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(host.window_visible("companion"), std::optional<bool>(true));
    EXPECT_EQ(s.loaded, Labels{"settings"});

    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 2 && s.painted.size() == 2; },
                                std::chrono::seconds(60)));
    EXPECT_EQ(s.painted, (Labels{"settings", "companion"}));
    EXPECT_EQ(s.loaded, (Labels{"settings", "companion"}));

    // The window waited for is never shown: the page loads after the wait.
    host.create_window({"onboarding", "/onboarding", "Test", 300, 200});
    host.create_window({"companion-chat", "/companion-chat", "Test", 300, 200});
    host.show_window_after("companion-chat", "onboarding");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(s.loaded.back(), "companion-chat");
}

// A window set to load after another keeps waiting when it is shown: at a
// later start the quib and the chat panel are shown at once and their pages
// follow the dashboard's, which loads hidden meanwhile.
TEST(WebviewHost, AWindowShownWhileItsPageWaitsForAnotherLoadsItAfterTheOthersLoad) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());

    host.preload_window({"settings", "/settings", "Test", 400, 300});
    host.create_window({"companion", "/companion", "Test", 300, 200});
    host.load_after("companion", "settings");
    host.show_window("companion");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(s.loaded, (std::vector<std::string>{"settings", "companion"}));
    EXPECT_EQ(host.window_visible("companion"), std::optional<bool>(true));
    const double began = s.results["companion"]["began"].get<double>();
    EXPECT_GT(began, s.results["settings"]["ended"].get<double>()) << "the shown window's page did not wait";
}

// The web view in the toplevel window titled `title`, if it has one yet.
GtkWidget* host_test_view_of(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* view = nullptr;
    for (GList* l = all; l != nullptr; l = l->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
            view = gtk_bin_get_child(GTK_BIN(l->data));
    g_list_free(all);
    return view;
}

// A window gets its web view (a page in the page process) when its page
// first loads or it is first shown: a window made and never shown holds
// none, and what the program sends it meanwhile is dropped, not a fault.
TEST(WebviewHost, AWindowGetsItsWebViewWhenItsPageLoadsOrItIsShown) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());

    host.create_window({"login", "/login", "Never shown", 300, 200});
    host.preload_window({"settings", "/settings", "Preloaded", 400, 300});
    host.create_window({"companion", "/companion", "Shown while waiting", 300, 200});
    host.load_after("companion", "settings");
    host.show_window("companion");
    EXPECT_EQ(host_test_view_of("Never shown"), nullptr);
    GtkWidget* preloaded = host_test_view_of("Preloaded");
    GtkWidget* waiting = host_test_view_of("Shown while waiting");
    EXPECT_TRUE(preloaded != nullptr && WEBKIT_IS_WEB_VIEW(preloaded));
    EXPECT_TRUE(waiting != nullptr && WEBKIT_IS_WEB_VIEW(waiting));

    host.emit("tarnwick:test", json{{"n", 1}}, std::string("login"));
    host.channel_message("login", 1, "\"x\"");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(s.loaded, (std::vector<std::string>{"settings", "companion"}));
    EXPECT_EQ(host_test_view_of("Never shown"), nullptr);

    host.show_window("login");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(s.loaded.back(), "login");
    GtkWidget* shown = host_test_view_of("Never shown");
    EXPECT_TRUE(shown != nullptr && WEBKIT_IS_WEB_VIEW(shown));
}

// What the program serves is built into it: every page of the run, in any
// window, may keep a file it loaded; a document is asked for each time.
TEST(WebviewHost, PagesMayKeepTheProgramsFilesForTheRunButNotItsDocuments) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());

    host.create_window({"settings", "/cache", "Test", 400, 300});
    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 1; }, std::chrono::seconds(60)));
    host.create_window({"companion", "/cache", "Test", 300, 200});
    host.show_window("companion");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 2; }, std::chrono::seconds(60)));
    const json expected = {
        {"what", "results"}, {"script", "max-age=31536000, immutable"}, {"document", "no-cache"}};
    EXPECT_EQ(s.results["settings"], expected);
    EXPECT_EQ(s.results["companion"], expected);
}

// A first view may be only a picture, its words kept out of sight by its
// style sheet (the quib, whose chat is hidden until opened): that page has
// drawn all the same. A page whose words and picture are all out of sight
// has drawn nothing.
TEST(WebviewHost, APageShowingOnlyAPictureReportsItsFirstPaint) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());

    host.create_window({"onboarding", "/unseen", "Test", 300, 200});
    host.show_window("onboarding");
    host.create_window({"companion", "/picture", "Test", 300, 200});
    host.show_window("companion");
    ASSERT_TRUE(pump_host_until([&] { return !s.painted.empty(); }, std::chrono::seconds(60)));
    pump_host_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(s.painted, std::vector<std::string>{"companion"});
    EXPECT_EQ(host.window_painted("onboarding"), std::optional<bool>(false));
}

// The program starts the page process before its own start-up: the host
// made later takes that process, and its windows' pages run in it.
TEST(WebviewHost, APageProcessStartedBeforeTheHostIsTheOneItsWindowsUse) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WebviewHost::start_page_process();
    ASSERT_TRUE(pump_host_until([] { return !host_test_page_processes().empty(); }, std::chrono::seconds(60)));
    const auto started = host_test_page_processes();
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    host.create_window({"settings", "/settings", "Test", 400, 300});
    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return !s.painted.empty() && !s.loaded.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(s.painted, std::vector<std::string>{"settings"});
    EXPECT_EQ(s.loaded, std::vector<std::string>{"settings"});
    EXPECT_EQ(s.results["settings"].value("path", ""), "/settings");
    EXPECT_EQ(host_test_page_processes(), started);
    EXPECT_EQ(started.size(), 1u);
}

// While the first window of a start has not drawn, pages preloaded hidden
// wait for its frame; one of them shown meanwhile loads at once.
TEST(WebviewHost, HiddenPreloadsWaitForTheFirstWindowsFrame) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    using Labels = std::vector<std::string>;

    host.create_window({"onboarding", "/onboarding", "Test", 300, 200});
    host.hold_preloads_until_drawn("onboarding");
    host.preload_window({"settings", "/settings", "Test", 400, 300});
    host.preload_window({"login", "/login", "Test", 400, 300});
    host.show_window("login");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 1; }, std::chrono::seconds(60)));
    pump_host_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(s.loaded, Labels{"login"});

    host.show_window("onboarding");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(s.loaded, (Labels{"login", "onboarding", "settings"}));
    // Once it has drawn, a preload loads at once.
    host.preload_window({"companion", "/companion", "Test", 300, 200});
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 4; }, std::chrono::seconds(60)));
}

// The first window of a start that stays hidden draws nothing: its page's
// load ends the preloads' wait, long before the longest wait (10 s) would.
TEST(WebviewHost, PreloadsWaitingForAWindowThatStaysHiddenLoadOnceItsPageHasLoaded) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());

    host.preload_window({"settings", "/settings", "Test", 400, 300});
    host.hold_preloads_until_drawn("settings");
    // The pages' own times are the wall clock's, in milliseconds.
    const double held_at = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    host.preload_window({"login", "/login", "Test", 400, 300});
    host.preload_window({"companion", "/companion", "Test", 300, 200});
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(s.loaded.front(), "settings");
    EXPECT_EQ(s.painted, std::vector<std::string>{});
    const double settings_ended = s.results["settings"]["ended"].get<double>();
    for (const char* later : {"login", "companion"}) {
        const double began = s.results[later]["began"].get<double>();
        EXPECT_GT(began, settings_ended) << later << " began loading before the first page had loaded";
        // The longest wait would have let it load 10 s after it was held,
        // and not before: a start before then is the first page's load.
        EXPECT_LT(began, held_at + 10000) << later << " waited for the longest wait, not for the load";
    }
}

// A page whose process keeps ending is not reloaded forever: it reloads after
// each of the first endings, then waits until its window is shown again.
TEST(WebviewHost, APageWhoseProcessKeepsEndingWaitsToBeShownAgain) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    host.create_window({"settings", "/settings", "Test", 400, 300});
    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 1; }, std::chrono::seconds(60)));
    auto end_page_process = [] {
        auto pids = host_test_page_processes();
        for (int pid : pids) ::kill(pid, SIGKILL);
        return !pids.empty();
    };
    for (std::size_t loads = 2; loads <= 3; ++loads) {
        ASSERT_TRUE(end_page_process());
        ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == loads; }, std::chrono::seconds(60)))
            << "no reload after ending " << loads - 1;
    }
    ASSERT_TRUE(end_page_process());
    pump_host_until([] { return false; }, std::chrono::seconds(3));
    EXPECT_EQ(s.loaded.size(), 3u) << "reloaded after the third ending within a minute";
    host.close_window("settings");
    host.show_window("settings");
    EXPECT_TRUE(pump_host_until([&] { return s.loaded.size() == 4; }, std::chrono::seconds(60)));
}

// The page process ends while a page's first load is under way (a window
// the user just opened, on a busy machine): that page loads again like the
// pages that had loaded, rather than staying blank.
TEST(WebviewHost, APageWhoseProcessEndsBeforeItsFirstLoadEndedLoadsAgain) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    host.preload_window({"settings", "/settings", "Test", 400, 300});
    ASSERT_TRUE(pump_host_until([&] { return s.loaded.size() == 1; }, std::chrono::seconds(60)));
    host.create_window({"companion-chat", "/companion-chat", "Test", 300, 200});
    host.show_window("companion-chat");
    // Before the main loop turns again: the new page has not begun to load
    // in the page process yet.
    const auto pids = host_test_page_processes();
    ASSERT_FALSE(pids.empty());
    for (int pid : pids) ::kill(pid, SIGKILL);
    ASSERT_TRUE(pump_host_until([&] { return s.results.count("companion-chat") > 0; }, std::chrono::seconds(60)))
        << "the page whose load the ending cut off never loaded";
    EXPECT_TRUE(pump_host_until([&] { return s.loaded.size() == 3; }, std::chrono::seconds(60)))
        << "the page that had loaded did not load again";
}

// A window preloaded hidden and shown while its page is still loading
// appears once the load has ended: WebKit draws a shown view by waiting on
// the main thread for the page's frame, which the page, waiting on that same
// thread for its style sheets and scripts, could not send before the wait
// gave up.
TEST(WebviewHost, APreloadedWindowShownWhileItsPageLoadsAppearsOnceTheLoadHasEnded) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    host.preload_window({"settings", "/settings", "Test", 400, 300});
    host.show_window("settings");
    EXPECT_EQ(host.window_visible("settings"), std::optional<bool>(false)) << "shown before its page had loaded";
    ASSERT_TRUE(pump_host_until([&] { return host.window_visible("settings") == std::optional<bool>(true); },
                                std::chrono::seconds(60)));
    EXPECT_TRUE(pump_host_until([&] { return !s.painted.empty(); }, std::chrono::seconds(60)));
}

// The program's own process loads no GL driver, and its pages still draw:
// the page process gets the user's EGL back and opens it itself.
TEST(WebviewHost, PagesDrawWhileTheProgramItselfLoadsNoGlDriver) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    for (const char* v : {"GDK_GL", "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS"}) s.env.set(v, std::nullopt);
    keep_gl_out_of_program();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    host.create_window({"settings", "/settings", "Test", 400, 300});
    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return !s.painted.empty(); }, std::chrono::seconds(60)));

    std::vector<std::string> gl_libraries;
    for (const auto& line : host_test_proc_lines("/proc/self/maps"))
        if (line.find("_dri.so") != std::string::npos || line.find("libLLVM") != std::string::npos ||
            line.find("libEGL_mesa") != std::string::npos || line.find("libGLX_mesa") != std::string::npos)
            gl_libraries.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(gl_libraries, std::vector<std::string>{});
    // Nothing of the switch is left for the processes started from here.
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    // The page process has its EGL driver but GTK's GL off there: it never
    // loads the GLX driver.
    auto pages = host_test_page_processes();
    ASSERT_EQ(pages.size(), 1u);
    std::vector<std::string> gdk_gl;
    for (const auto& var : host_test_proc_lines("/proc/" + std::to_string(pages[0]) + "/environ", '\0')) {
        if (var.starts_with("GDK_GL=")) gdk_gl.push_back(var);
        EXPECT_FALSE(var.starts_with("__EGL_VENDOR_LIBRARY_FILENAMES=")) << var;
    }
    EXPECT_EQ(gdk_gl, std::vector<std::string>{"GDK_GL=disable"});
    for (const auto& line : host_test_proc_lines("/proc/" + std::to_string(pages[0]) + "/maps"))
        EXPECT_EQ(line.find("libGLX_mesa"), std::string::npos) << line;
}

// The page process compiles only its hot scripts, and the programs started
// from here get the user's own environment; a threshold the user set is kept.
TEST(WebviewHost, ThePageProcessGetsItsCompileThresholdsAndTheProgramKeepsNone) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    if (!runs_here()) return;
    HostPaintSession s;
    const std::vector<std::string> ours = {"JSC_thresholdForJITSoon", "JSC_thresholdForOptimizeAfterWarmUp",
                                           "JSC_thresholdForOptimizeSoon"};
    for (const auto& v : ours) s.env.set(v, std::nullopt);
    s.env.set("JSC_thresholdForJITAfterWarmUp", "700");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WebviewHost host(tw_host_fixture_table(), s.table, Grants::standard(), s.hooks());
    host.create_window({"settings", "/settings", "Test", 400, 300});
    host.show_window("settings");
    ASSERT_TRUE(pump_host_until([&] { return !s.painted.empty(); }, std::chrono::seconds(60)));

    for (const auto& v : ours) EXPECT_EQ(std::getenv(v.c_str()), nullptr) << v;
    EXPECT_STREQ(std::getenv("JSC_thresholdForJITAfterWarmUp"), "700");
    auto pages = host_test_page_processes();
    ASSERT_EQ(pages.size(), 1u);
    std::map<std::string, std::string> jsc;
    for (const auto& var : host_test_proc_lines("/proc/" + std::to_string(pages[0]) + "/environ", '\0'))
        if (var.starts_with("JSC_")) jsc[var.substr(0, var.find('='))] = var.substr(var.find('=') + 1);
    EXPECT_EQ(jsc, (std::map<std::string, std::string>{{"JSC_thresholdForJITAfterWarmUp", "700"},
                                                       {"JSC_thresholdForJITSoon", "20000"},
                                                       {"JSC_thresholdForOptimizeAfterWarmUp", "50000"},
                                                       {"JSC_thresholdForOptimizeSoon", "50000"}}));
}

}  // namespace
}  // namespace tarnwick::gui
