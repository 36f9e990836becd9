// The program's windows on the screens people have, end to end in a
// private desktop session: a laptop's 1366 x 768 and a 1280 x 720 screen,
// with a compositing manager and without one (openbox alone, as many X11
// desktops run). gedit (a Debian program nobody here wrote) is the program
// the user works in. No window of the product covers gedit's text or its
// controls, nor the dashboard's own controls; the dashboard fits the
// screen and shows the page it opened to in its sidebar.
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_paths.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/eventually.h"
#include "tests/gui_program.h"

namespace tarnwick::windows_on_screens_e2e {
namespace {

namespace fs = std::filesystem;
using namespace gui_program;
using namespace std::chrono_literals;
using testing::eventually;

const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    std::string title;
    bool overlaps(const Rect& o) const {
        return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h && w > 0 && h > 0 && o.w > 0 && o.h > 0;
    }
    std::string text() const {
        return title + " " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
               std::to_string(y);
    }
};

// The shown top-level windows, bottom to top, as the window manager stacks them.
std::vector<Rect> stack(DesktopSession& s) {
    std::vector<Rect> out;
    std::istringstream in(s.output_of({kXdo, "stack"}).value_or(""));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string state;
        Rect r;
        if (!(l >> state >> r.x >> r.y >> r.w >> r.h) || state != "viewable") continue;
        std::getline(l, r.title);
        if (!r.title.empty() && r.title.front() == ' ') r.title.erase(0, 1);
        out.push_back(r);
    }
    return out;
}

std::string stack_text(DesktopSession& s) {
    std::string t;
    for (const auto& r : stack(s)) t += r.text() + "\n";
    return t;
}

// A screenshot of the session, kept where TARNWICK_E2E_SHOTS names a folder.
void shot(const DesktopSession& s, const ProgramHome& h, const std::string& name) {
    const auto file = h.home.tmp.path() / (name + ".png");
    sh(env_prefix(s, h.home.tmp.path()) + "import -window root " + file.string());
    if (const char* dir = std::getenv("TARNWICK_E2E_SHOTS"))
        fs::copy_file(file, fs::path(dir) / (name + ".png"), fs::copy_options::overwrite_existing);
}

// The colour of one pixel of a screenshot ("srgb(255,255,255)"), or "".
std::string pixel(const fs::path& png, int x, int y) {
    return sh("/usr/bin/convert " + png.string() + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
              "}]' info:")
        .value_or("");
}

// The program's windows of a title, of those shown.
std::vector<Rect> titled(const std::vector<Rect>& all, const std::string& title) {
    std::vector<Rect> out;
    for (const auto& r : all)
        if (r.title == title) out.push_back(r);
    return out;
}

struct Screen {
    const char* size;
    int width, height;
    bool compositor;
    std::string name() const { return std::string(size) + (compositor ? "-composited" : "-plain"); }
};

// On each screen, with a compositing manager and without: the quib at rest
// leaves gedit's text area to gedit (without a compositor only its own
// small form is drawn, never its window's whole block), the dashboard fits
// the screen, and while the dashboard has the keyboard the quib stands
// beneath it instead of on its controls.
TEST(WindowsOnScreensE2E, TheQuibAndTheDashboardKeepOffTheUsersWorkAndEachOther) {
    if (auto missing = gui_e2e_missing()) GTEST_SKIP() << *missing;
    if (!have("/usr/bin/gedit")) GTEST_SKIP() << "gedit is not installed (scripts/setup installs it)";
    if (!have("/usr/bin/convert")) GTEST_SKIP() << "convert (imagemagick) is not installed (scripts/setup installs it)";
    for (const Screen screen : {Screen{"1366x768", 1366, 768, false}, Screen{"1366x768", 1366, 768, true},
                                Screen{"1280x720", 1280, 720, false}, Screen{"1280x720", 1280, 720, true}}) {
        SCOPED_TRACE(screen.name());
        DesktopSession::Options o;
        o.screen = screen.size;
        DesktopSession session(o);
        ASSERT_EQ(session.run({kXdo, "wait-wm", "20"}), 0);
        if (screen.compositor) start_compositor(session);
        ProgramHome h;
        Driver d(session, h);
        // gedit, as the program the user works in.
        session.start({"/usr/bin/gedit", "--standalone"}, {{"HOME", h.home.tmp.path().string()}});
        ASSERT_EQ(session.run({kXdo, "wait-window", "Untitled Document 1 - gedit", "30"}, 40s), 0);
        testing::DaemonProcess app(gui_program::kProgram, h.home.tmp.path(), {}, h.env(session));
        ASSERT_TRUE(testing::wait_until_serving(h.home, app)) << app.out() << app.err();
        ASSERT_TRUE(eventually([&] { return window_painted(h, "companion"); }, 60s)) << app.out();

        // The quib at rest: its window is larger than the quib, and where
        // it shows nothing gedit's text area is what the screen shows.
        std::vector<Rect> quib;
        ASSERT_TRUE(eventually([&] {
            quib.clear();
            for (const auto& r : titled(stack(session), "Tarnwick"))
                if (r.w >= 300 && r.h >= 300) quib.push_back(r);
            return quib.size() == 1;
        }, 30s)) << stack_text(session);
        // gedit where the quib's window lies, at the screen's lower right, as
        // a user works under it: the window manager places a new window
        // anywhere, and where gedit ended short of the quib's window the
        // points below showed the bare screen.
        std::vector<Rect> gedit = titled(stack(session), "Untitled Document 1 - gedit");
        ASSERT_EQ(gedit.size(), 1u) << stack_text(session);
        const int want_x = std::max(0, screen.width - gedit[0].w), want_y = std::max(0, screen.height - gedit[0].h);
        ASSERT_TRUE(eventually([&] {
            (void)session.run({kXdo, "move-window", "Untitled Document 1 - gedit", std::to_string(want_x),
                               std::to_string(want_y)});
            gedit = titled(stack(session), "Untitled Document 1 - gedit");
            return gedit.size() == 1 && gedit[0].x + gedit[0].w >= screen.width - 40 &&
                   gedit[0].y + gedit[0].h >= screen.height - 40;
        }, 30s)) << stack_text(session);
        ASSERT_TRUE(quib[0].overlaps(gedit[0])) << stack_text(session);
        // A point of gedit's text area outside every window of the program,
        // and points in the quib's window far from the quib (which sits at
        // its lower right): the same colour, gedit's, once the page has told
        // the window what it shows (its click areas, which shape a window
        // drawn opaque; a loaded machine took more than three seconds).
        std::vector<std::pair<int, int>> points;
        for (const auto& [dx, dy] : std::initializer_list<std::pair<int, int>>{{20, 20}, {quib[0].w / 3, quib[0].h / 3}, {20, quib[0].h / 2}}) {
            const int x = quib[0].x + dx, y = quib[0].y + dy;
            // Over gedit's text: inside its window, below its header bar.
            if (x < gedit[0].x + 30 || y < gedit[0].y + 60 || x >= gedit[0].x + gedit[0].w - 30 ||
                y >= gedit[0].y + gedit[0].h - 40)
                continue;
            points.emplace_back(x, y);
        }
        ASSERT_FALSE(points.empty()) << "no point of the quib's window over gedit's text: " << quib[0].text() << " "
                                     << gedit[0].text();
        const auto rest = h.home.tmp.path() / (screen.name() + "-gedit.png");
        std::string paper, differs;
        const bool leaves_gedit = eventually([&] {
            shot(session, h, screen.name() + "-gedit");
            paper = pixel(rest, gedit[0].x + 60, gedit[0].y + gedit[0].h / 2);
            if (paper.empty()) return false;
            differs.clear();
            for (const auto& [x, y] : points)
                if (const auto at = pixel(rest, x, y); at != paper)
                    differs += " " + std::to_string(x) + "," + std::to_string(y) + "=" + at;
            return differs.empty();
        }, 30s);
        EXPECT_TRUE(leaves_gedit) << "over gedit (" << paper << "), in " << quib[0].text() << ":" << differs;

        // The dashboard from the tray: it fits the screen, and with the
        // keyboard it has the quib beneath it.
        ASSERT_TRUE(eventually([&] { return d.ok({"tray-click", "Dashboard"}); })) << app.out();
        ASSERT_TRUE(eventually([&] { return window_painted(h, "settings"); })) << app.out();
        ASSERT_TRUE(eventually([&] { return d.ok({"a11y-click", "Report a bug", "push button"}); })) << app.out();
        std::vector<Rect> all;
        Rect dash;
        ASSERT_TRUE(eventually([&] {
            all = stack(session);
            const auto ds = titled(all, "Tarnwick Dashboard");
            if (ds.size() != 1) return false;
            dash = ds[0];
            return true;
        }, 30s)) << stack_text(session);
        EXPECT_GE(dash.x, 0);
        EXPECT_GE(dash.y, 0);
        EXPECT_LE(dash.x + dash.w, screen.width) << dash.text();
        EXPECT_LE(dash.y + dash.h, screen.height) << dash.text();
        EXPECT_GE(dash.h, screen.height - 120) << "the dashboard takes the screen's height: " << dash.text();
        // Every window of the program that overlaps the dashboard is below it.
        EXPECT_TRUE(eventually([&] {
            all = stack(session);
            bool above = false, ok = true;
            for (const auto& r : all) {
                if (r.title == "Tarnwick Dashboard") above = true;
                else if (above && r.title.starts_with("Tarnwick") && r.overlaps(dash)) ok = false;
            }
            return above && ok;
        }, 20s)) << stack_text(session);
        shot(session, h, screen.name() + "-dashboard");

        // Back in gedit the quib is above again.
        ASSERT_EQ(session.run({kXdo, "activate", "Untitled Document 1 - gedit"}), 0);
        EXPECT_TRUE(eventually([&] {
            all = stack(session);
            return !all.empty() && all.back().title == "Tarnwick";
        }, 20s)) << stack_text(session);

        app.signal(SIGINT);
        EXPECT_EQ(app.wait(), 0);
    }
}

}  // namespace
}  // namespace tarnwick::windows_on_screens_e2e
