// The dashboard as the user sees it on screen: after switching pages and
// closing a dialog, the window shows the current page alone, with no earlier
// frame under it, on a desktop without a compositing manager and on one with
// (xcompmgr). The pages are the program's own embedded front-end.
// gtest before Xlib, whose macros (None...) it would not survive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/host/webview_host.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"

const tarnwick::gui::AssetTable& tw_frontend_table();

namespace tarnwick::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCompositor = "/usr/bin/xcompmgr";

bool pump_paint_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

void pump_paint_for(std::chrono::milliseconds d) {
    pump_paint_until([] { return false; }, d);
}

// A part of the screen as the X server shows it.
struct Shot {
    GdkPixbuf* pixels = nullptr;
    explicit Shot(ScreenRect r) { pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height); }
    ~Shot() {
        if (pixels != nullptr) g_object_unref(pixels);
    }
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    const guchar* at(int x, int y) const {
        return gdk_pixbuf_get_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) +
               x * gdk_pixbuf_get_n_channels(pixels);
    }
    // How many pixels of the area differ from the other shot's by more than
    // a trace of anti-aliasing.
    int differences(const Shot& other, ScreenRect area) const {
        if (pixels == nullptr || other.pixels == nullptr) return area.width * area.height;
        int n = 0;
        for (int y = area.y; y < area.y + area.height; ++y)
            for (int x = area.x; x < area.x + area.width; ++x) {
                const guchar *a = at(x, y), *b = other.at(x, y);
                if (std::abs(a[0] - b[0]) > 24 || std::abs(a[1] - b[1]) > 24 || std::abs(a[2] - b[2]) > 24) ++n;
            }
        return n;
    }
    void save(const std::string& name) const {
        if (const char* dir = std::getenv("TARNWICK_PAINT_SHOTS"); dir != nullptr && pixels != nullptr)
            gdk_pixbuf_save(pixels, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    }
};

void press_key(unsigned long keysym) {
    Display* d = gdk_x11_get_default_xdisplay();
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
}

class DashboardPaint : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::DesktopSession::missing_program() || ::access(kCompositor, X_OK) != 0)
            GTEST_SKIP() << "Xvfb, openbox or xcompmgr is missing (scripts/setup installs them)";
        session_ = std::make_unique<testing::DesktopSession>();
        session_->enter();
        env_.set("XDG_DATA_HOME", (session_->home() / "data").string());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // The dashboard's tutorial video, at an address where nothing answers:
        // its dialog opens and says the video could not load.
        register_command(table_, "tutorial_videos", [](const json&, CommandContext&) -> Result<json> {
            return json{{"videos", {{"aquarium-tutorial", "http://127.0.0.1:9/aquarium.mp4"}}}, {"playlist", nullptr}};
        });
        // The pointer rests outside the window: nothing is hovered.
        XTestFakeMotionEvent(gdk_x11_get_default_xdisplay(), -1, 1275, 1020, CurrentTime);
    }

    // Opens the dashboard, walks it and checks the screen; `phase` names the
    // shots.
    void walk_the_dashboard(const std::string& phase) {
        HostHooks hooks;
        bool painted = false;
        hooks.first_paint = [&](const std::string&) { painted = true; };
        WebviewHost host(tw_frontend_table(), table_, Grants::standard(), hooks);
        const auto& cfg = settings_window_config();
        host.create_window(cfg);
        host.show_window(cfg.label);
        ASSERT_TRUE(pump_paint_until([&] { return painted; }, 60s)) << phase << ": the dashboard never drew";
        const ScreenRect frame = host.windows()->frame(cfg.label).value_or(ScreenRect{});
        ASSERT_EQ(frame.width, cfg.width);
        // The page column below the header, right of the sidebar.
        const ScreenRect column{220, 170, frame.width - 240, frame.height - 190};
        const ScreenRect whole{0, 0, frame.width, frame.height};
        auto go = [&](const std::string& page) {
            host.emit("tarnwick:open-settings", json{{"page", page}});
            pump_paint_for(500ms);
        };
        // The screen once `ok` holds for it, or as it is after the patience
        // (a loaded machine draws late; an earlier frame left under the page
        // stays for good).
        auto shot_when = [&](const std::function<bool(const Shot&)>& ok) {
            auto s = std::make_unique<Shot>(frame);
            for (auto until = std::chrono::steady_clock::now() + 20s; !ok(*s) && std::chrono::steady_clock::now() < until;) {
                pump_paint_for(250ms);
                s = std::make_unique<Shot>(frame);
            }
            return s;
        };

        // A page as it opens, and the same page reached again after a long
        // one: the long one left nothing behind.
        go("account");
        pump_paint_for(1500ms);
        Shot first(frame);
        go("privacy");
        auto privacy = shot_when([&](const Shot& s) { return s.differences(first, column) > 2000; });
        go("account");
        auto after = shot_when([&](const Shot& s) { return s.differences(first, column) < 40; });
        first.save(phase + "-first");
        privacy->save(phase + "-privacy");
        after->save(phase + "-after-privacy");
        EXPECT_GT(privacy->differences(first, column), 2000) << phase << ": the privacy page was not drawn";
        EXPECT_LT(after->differences(first, column), 40) << phase << ": the privacy page shows under the next one";

        // A dialog over the page, closed again: the page as it was.
        go("aquarium");
        pump_paint_for(1500ms);
        Shot before(frame);
        go("tutorials/aquarium-tutorial");
        const int most = frame.width * frame.height / 2;
        auto dialog = shot_when([&](const Shot& s) { return s.differences(before, whole) > most; });
        press_key(XK_Escape);
        // Compared in the page column: the page is taller than the window,
        // and its overlay scroll bar at the right edge fades on its own.
        auto closed = shot_when([&](const Shot& s) { return s.differences(before, column) < 40; });
        before.save(phase + "-before-dialog");
        dialog->save(phase + "-dialog");
        closed->save(phase + "-after-dialog");
        EXPECT_GT(dialog->differences(before, whole), most) << phase << ": no dialog";
        EXPECT_LT(closed->differences(before, column), 40) << phase << ": the dialog shows under the page";

        host.close_window(cfg.label);
        pump_paint_for(300ms);
    }

    std::unique_ptr<testing::DesktopSession> session_;
    testing::ScopedEnv env_;
    CommandTable table_;
};

TEST_F(DashboardPaint, SwitchingPagesAndClosingADialogLeaveOnlyTheCurrentPage) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    ASSERT_NO_FATAL_FAILURE(walk_the_dashboard("plain"));

    session_->start({kCompositor});
    ASSERT_TRUE(pump_paint_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); }))
        << "xcompmgr did not start";
    ASSERT_NO_FATAL_FAILURE(walk_the_dashboard("composited"));
}

}  // namespace
}  // namespace tarnwick::gui
