// The onboarding's tutorial clips as the program plays them: the embedded
// front-end's companion page loads a clip from the program's own page
// scheme, WebKit decodes and plays it to its end, and the page reports the
// end. A clip the page could not play, or one that stalled, is logged by the
// page; neither may happen here. While the tutorial holds the companion
// window at its large size, the X server's own clicks go through it to the
// window below, except where the page is told the pointer is on the quib.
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

// Xlib last: its macros (None, Status...) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "gui/host/xtest_click.h"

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

Display* xdisplay() { return gdk_x11_get_default_xdisplay(); }

// The managed window titled `title`, as other programs find it.
::Window client_titled(const std::string& title) {
    Display* d = xdisplay();
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window found = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW,
                           &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
        auto* ws = reinterpret_cast<::Window*>(data);
        for (unsigned long i = 0; i < n && found == 0; ++i) {
            char* name = nullptr;
            if (XFetchName(d, ws[i], &name) && name != nullptr) {
                if (title == name) found = ws[i];
                XFree(name);
            }
        }
    }
    if (data != nullptr) XFree(data);
    return found;
}

ScreenRect frame_of(::Window w) {
    Display* d = xdisplay();
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return {};
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

void click_at(int x, int y) { xtest_click_at(xdisplay(), x, y); }

// A window of the test's own below the companion, counting the presses
// that reach it. It is the desktop's own kind of window, which the window
// manager keeps at the bottom, so that a click on it does not raise it over
// the companion.
struct Underlay {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    int presses = 0;
    Underlay() {
        gtk_window_set_title(GTK_WINDOW(window), "underlay");
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DESKTOP);
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 1024);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                             ++static_cast<Underlay*>(p)->presses;
                             return TRUE;
                         }),
                         this);
        gtk_widget_show_all(window);
    }
    ~Underlay() { gtk_widget_destroy(window); }
};

// Clicks at (x, y) until one reaches the window below (`through`) or, the
// other way, until clicks stop reaching it; the page tells the window's
// input shape as soon as its elements change, so either settles within a
// few clicks.
bool clicks_settle(Underlay& under, int x, int y, bool through, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int before = under.presses;
        click_at(x, y);
        const bool reached = pump_until([&] { return under.presses > before; }, 400ms);
        if (reached == through) return true;
    }
    return false;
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
    // Where the program says the pointer is (asked when the window takes
    // the focus): nowhere it can tell, so a focus opens nothing.
    register_command(table, "companion_cursor", [&](const json&, CommandContext&) -> Result<json> {
        return fail("the pointer position cannot be read");
    });

    HostHooks hooks;
    bool listening = false;
    std::vector<json> ended;
    hooks.listening = [&](const std::string&, const std::string& event) {
        listening = listening || event == "tarnwick:tutorial-video";
    };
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
    Underlay under;
    host.create_window(*companion);
    host.show_window("companion");
    ASSERT_TRUE(pump_until([&] { return listening; }, 60s)) << "the companion page never listened for clips";

    // Clip 2 is the shortest; it plays to its end (eight seconds).
    host.emit("tarnwick:tutorial-video", json{{"clip", 2}});
    EXPECT_TRUE(pump_until([&] { return !ended.empty(); }, 60s)) << "the clip's end was never reported";
    const std::vector<json> want{json{{"clip", 2}}};
    EXPECT_EQ(ended, want);

    // The ended clip stays with its Replay button: the window keeps its
    // tutorial size, and a click on its empty bottom-left corner goes to the
    // window below.
    const ::Window xwin = client_titled("Tarnwick");
    ASSERT_NE(xwin, 0u) << "the companion window is not among the desktop's windows";
    ScreenRect f{};
    ASSERT_TRUE(pump_until([&] { return (f = frame_of(xwin)).width == 480 && f.height == 400; }, 30s))
        << "the companion window is " << f.width << " x " << f.height;
    const int corner_x = f.x + 6, corner_y = f.y + f.height - 6;
    EXPECT_TRUE(clicks_settle(under, corner_x, corner_y, true, 30s)) << "the tutorial window kept a click on its empty corner";
    // The quib itself (its centre, 240 × 316 in the window) takes the click.
    EXPECT_TRUE(clicks_settle(under, f.x + 240, f.y + 316, false, 30s)) << "a click on the quib went through to the window below";
    std::lock_guard l(logs_mutex);
    for (const auto& line : logs) ADD_FAILURE() << "the page logged: " << line.dump();
}

}  // namespace
}  // namespace tarnwick::gui
