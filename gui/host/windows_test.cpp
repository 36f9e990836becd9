// The host's window operations on a real desktop: a private X server with
// the openbox window manager and the xcompmgr compositing manager. The
// clicks are the X server's own (XTest); what is in front and what has the
// focus is read the way other programs read it (EWMH properties of the root
// window).
// gtest before Xlib, whose macros (None...) it would not survive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/host/main_thread.h"
#include "gui/host/webview_host.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"

#include "gui/host/xtest_click.h"
#include "testing/build_paths.h"

const tarnwick::gui::AssetTable& tw_host_fixture_table();

namespace tarnwick::gui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCompositor = "/usr/bin/xcompmgr";

bool pump_windows_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

void pump_windows_for(std::chrono::milliseconds d) {
    pump_windows_until([] { return false; }, d);
}

Display* xdisplay() { return gdk_x11_get_default_xdisplay(); }

std::vector<::Window> root_windows(const char* property) {
    Display* d = xdisplay();
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<::Window> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 4096, False, XA_WINDOW, &type,
                           &format, &n, &after, &data) == Success &&
        data != nullptr)
        out.assign(reinterpret_cast<::Window*>(data), reinterpret_cast<::Window*>(data) + n);
    if (data != nullptr) XFree(data);
    return out;
}

// What other programs see as the window in front.
::Window net_active_window() {
    auto w = root_windows("_NET_ACTIVE_WINDOW");
    return w.empty() ? 0 : w.front();
}

// The window may be gone by the time it is asked (the window in front was
// one that a test before this one had just destroyed): its error is trapped,
// as GDK would otherwise end the program on it.
long window_pid(::Window w) {
    Display* d = xdisplay();
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data != nullptr && n == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return pid;
}

// Bottom to top, as the window manager stacks them.
std::vector<::Window> stacking() { return root_windows("_NET_CLIENT_LIST_STACKING"); }

void click_at(int x, int y) { xtest_click_at(xdisplay(), x, y); }

::Window xid_of(GtkWidget* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(w)); }

// A plain window of the test's own: a solid colour, counting the presses
// that reach it.
struct PlainWindow {
    GtkWidget* window = nullptr;
    int presses = 0;
    PlainWindow(const char* title, ScreenRect at) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), at.width, at.height);
        gtk_window_move(GTK_WINDOW(window), at.x, at.y);
        gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                             ++static_cast<PlainWindow*>(p)->presses;
                             return TRUE;
                         }),
                         this);
        g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             cairo_set_source_rgb(cr, 1, 0, 0);
                             cairo_paint(cr);
                             return TRUE;
                         }),
                         nullptr);
    }
    ~PlainWindow() { gtk_widget_destroy(window); }
    void show() {
        gtk_widget_show_all(window);
        gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gtk_widget_get_window(window)));
    }
};

// One desktop for the whole program (GTK keeps the first display it
// opens): Xvfb, openbox, a session bus and a compositing manager, and a
// panel along the top that keeps 40 pixels of the screen for itself.
class WindowOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::DesktopSession::missing_program() || ::access(kCompositor, X_OK) != 0) return;
        session_ = std::make_unique<testing::DesktopSession>();
        session_->enter();
        env_ = std::make_unique<testing::ScopedEnv>();
        env_->set("XDG_DATA_HOME", (session_->home() / "data").string());
        if (!gtk_init_check(nullptr, nullptr)) return;
        session_->start({kCompositor});
        pump_windows_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); });

        panel_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_type_hint(GTK_WINDOW(panel_), GDK_WINDOW_TYPE_HINT_DOCK);
        gtk_window_set_default_size(GTK_WINDOW(panel_), 1280, 40);
        gtk_window_move(GTK_WINDOW(panel_), 0, 0);
        gtk_widget_realize(panel_);
        // left, right, top, bottom, then the start and end of each edge.
        long strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
        gdk_property_change(gtk_widget_get_window(panel_), gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE),
                            gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(strut), 12);
        gtk_widget_show(panel_);
        ready_ = gdk_screen_is_composited(gdk_screen_get_default());
    }
    static void TearDownTestSuite() {
        if (panel_ != nullptr) gtk_widget_destroy(panel_);
        panel_ = nullptr;
        env_.reset();
        session_.reset();
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "Xvfb, openbox or xcompmgr is missing (scripts/setup installs them)";
        register_command(table_, "report", [this](const json& a, CommandContext& c) -> Result<json> {
            run_on_main([this, a, l = c.window_label] { reports_.push_back({l, a}); });
            return nullptr;
        });
        host_ = std::make_unique<WebviewHost>(tw_host_fixture_table(), table_, Grants::standard(), HostHooks{});
    }
    void TearDown() override {
        host_.reset();
        pump_windows_for(200ms);
    }

    int count(const std::string& label, const std::string& what) const {
        return static_cast<int>(std::count_if(reports_.begin(), reports_.end(), [&](const auto& r) {
            return r.first == label && r.second.value("what", "") == what;
        }));
    }
    // A window of the host with the click probe page, shown and loaded.
    void show_probe(WindowConfig c, ScreenRect at, bool activate) {
        c.route = "/click";
        host_->create_window(c);
        ASSERT_TRUE(host_->windows()->set_frame(c.label, at));
        ASSERT_TRUE(host_->windows()->show(c.label, activate));
        ASSERT_TRUE(pump_windows_until([&] { return count(c.label, "ready") > 0; })) << c.label << " did not load";
        ASSERT_TRUE(pump_windows_until([&] { return host_->windows()->frame(c.label).value_or(ScreenRect{}) == at; }))
            << c.label << " is not where it was put: " << [&] {
                   const auto f = host_->windows()->frame(c.label).value_or(ScreenRect{});
                   return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.width) + "x" +
                          std::to_string(f.height);
               }();
    }
    WindowControl& ops() { return *host_->windows(); }

    static inline std::unique_ptr<testing::DesktopSession> session_;
    static inline std::unique_ptr<testing::ScopedEnv> env_;
    static inline GtkWidget* panel_ = nullptr;
    static inline bool ready_ = false;
    CommandTable table_;
    std::vector<std::pair<std::string, json>> reports_;
    std::unique_ptr<WebviewHost> host_;
};

// The overlay of a drop: see-through, above the others, not focused, no
// taskbar entry.
WindowConfig overlay_config(const std::string& label) {
    WindowConfig c{label, "/click", "Overlay", 400, 300};
    c.resizable = false;
    c.skip_taskbar = true;
    c.transparent = true;
    c.keep_above = true;
    c.focus = false;
    c.focusable = false;
    return c;
}

TEST_F(WindowOps, ATransparentWindowTakesClicksOnlyInsideItsHitRectangle) {
    PlainWindow below("below", {100, 100, 400, 300});
    below.show();
    ASSERT_TRUE(pump_windows_until([&] { return net_active_window() == xid_of(below.window); }));
    ASSERT_NO_FATAL_FAILURE(show_probe(overlay_config("aquarium"), {100, 100, 400, 300}, false));
    ASSERT_TRUE(ops().set_hit_rects("aquarium", std::vector<ScreenRect>{{20, 20, 60, 60}}));
    pump_windows_for(300ms);

    // The page draws nothing: the window below shows through.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 300, 300, 1, 1);
    ASSERT_NE(shot, nullptr);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    EXPECT_GT(px[0], 200) << "red of the window below";
    EXPECT_LT(px[1], 50);
    g_object_unref(shot);

    // Outside the rectangle the click reaches the window below.
    click_at(300, 300);
    EXPECT_TRUE(pump_windows_until([&] { return below.presses == 1; }));
    pump_windows_for(300ms);
    EXPECT_EQ(count("aquarium", "down"), 0);

    // Inside it the overlay's page catches it, and the window below gets nothing.
    click_at(150, 150);
    ASSERT_TRUE(pump_windows_until([&] { return count("aquarium", "down") == 1; }));
    EXPECT_EQ(below.presses, 1);
    for (const auto& [label, r] : reports_) {
        if (r.value("what", "") == "down") {
            EXPECT_EQ(r["x"], 50) << r.dump();
        }
    }

    // Ignoring the pointer lets even the rectangle through; taking it back
    // restores the rectangle.
    ASSERT_TRUE(ops().set_ignore_pointer("aquarium", true));
    pump_windows_for(200ms);
    click_at(150, 150);
    EXPECT_TRUE(pump_windows_until([&] { return below.presses == 2; }));
    ASSERT_TRUE(ops().set_ignore_pointer("aquarium", false));
    pump_windows_for(200ms);
    click_at(150, 150);
    EXPECT_TRUE(pump_windows_until([&] { return count("aquarium", "down") == 2; }));
    EXPECT_EQ(below.presses, 2);
    // Showing without activation and clicking a window that takes no focus
    // both left the focus where it was.
    EXPECT_EQ(net_active_window(), xid_of(below.window));
}

// A window the user may not resize comes up at the size it was made with,
// also when it is only placed before it shows, as the caret's pill is: its
// first size must not follow a page that has not laid itself out yet.
TEST_F(WindowOps, AWindowThatMayNotBeResizedShowsAtItsOwnSize) {
    WindowConfig c = overlay_config("aquarium");
    c.width = 64;
    c.height = 44;
    c.route = "/click";
    host_->create_window(c);
    ASSERT_TRUE(ops().set_position("aquarium", ScreenPoint{300, 200}, Units::physical));
    ASSERT_TRUE(ops().show("aquarium", false));
    ASSERT_TRUE(pump_windows_until([&] { return count("aquarium", "ready") > 0; })) << "the overlay did not load";
    const auto size_is_own = [&] {
        const auto f = ops().frame("aquarium");
        return f && f->width == 64 && f->height == 44;
    };
    EXPECT_TRUE(pump_windows_until(size_is_own)) << ops().frame("aquarium").value_or(ScreenRect{}).width;
    // And it stays so once the page has drawn.
    pump_windows_for(300ms);
    const auto f = ops().frame("aquarium").value_or(ScreenRect{});
    EXPECT_EQ(f.width, 64);
    EXPECT_EQ(f.height, 44);
    EXPECT_EQ(f.x, 300);
    EXPECT_EQ(f.y, 200);
}

// The screen's colour at one point, as the X server shows it.
struct Rgb {
    int r = -1, g = -1, b = -1;
};
Rgb screen_at(int x, int y) {
    Rgb out;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (shot == nullptr) return out;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    out = {px[0], px[1], px[2]};
    g_object_unref(shot);
    return out;
}
bool is_red(Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool is_blue(Rgb c) { return c.r < 60 && c.b > 200; }

// A see-through window the user may not resize takes its size from its own
// request, not from what the page lays out: when its page removes something
// and asks for a clear surface, what it removed goes from the screen and
// the window keeps the frame it was given.
TEST_F(WindowOps, ASeeThroughWindowThatMayNotBeResizedLeavesNothingOfWhatItsPageRemoved) {
    PlainWindow below("below", {100, 100, 400, 300});
    below.show();
    ASSERT_TRUE(pump_windows_until([&] { return net_active_window() == xid_of(below.window); }));
    WindowConfig c = overlay_config("companion-chat");
    c.route = "/fade";
    const ScreenRect at{150, 150, 300, 200};
    host_->create_window(c);
    ASSERT_TRUE(ops().set_frame(c.label, at));
    ASSERT_TRUE(ops().show(c.label, false));
    ASSERT_TRUE(pump_windows_until([&] { return count(c.label, "ready") > 0; })) << "the page did not load";
    // The box's middle and a point of the page where it never drew.
    const int bx = at.x + 70, by = at.y + 60;
    ASSERT_TRUE(pump_windows_until([&] { return is_blue(screen_at(bx, by)); })) << "the box was never drawn";
    EXPECT_TRUE(is_red(screen_at(at.x + 250, at.y + 150))) << "the window is not see-through";

    host_->emit("remove", json::object(), c.label);
    ASSERT_TRUE(pump_windows_until([&] { return count(c.label, "removed") > 0; }));
    EXPECT_TRUE(pump_windows_until([&] { return is_red(screen_at(bx, by)); }, 10s))
        << "the removed box stays on the screen";
    // Later renewals (each a pixel each way) leave its frame as it was.
    for (int i = 0; i < 3; ++i) {
        pump_windows_for(250ms);
        ASSERT_TRUE(host_->renew_surface(c.label));
    }
    pump_windows_for(500ms);
    const auto f = ops().frame(c.label).value_or(ScreenRect{});
    EXPECT_EQ(f, at) << f.x << "," << f.y << " " << f.width << "x" << f.height;
    EXPECT_TRUE(is_red(screen_at(bx, by)));
    EXPECT_GT(count(c.label, "resized"), 0) << "the page never had a new size";

    // Removed while the window is hidden (a hidden window gets no new
    // surface), the box is gone when the window shows again.
    host_->emit("add", json::object(), c.label);
    ASSERT_TRUE(pump_windows_until([&] { return count(c.label, "added") > 0 && is_blue(screen_at(bx, by)); }));
    ASSERT_TRUE(ops().hide(c.label));
    pump_windows_for(300ms);
    host_->emit("remove", json::object(), c.label);
    ASSERT_TRUE(pump_windows_until([&] { return count(c.label, "removed") > 1; }));
    ASSERT_TRUE(ops().show(c.label, false));
    EXPECT_TRUE(pump_windows_until([&] { return is_red(screen_at(bx, by)); }, 10s))
        << "the box removed while hidden shows again with the window";
    pump_windows_for(500ms);
    const auto shown = ops().frame(c.label).value_or(ScreenRect{});
    EXPECT_EQ(shown, at) << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
}

// The host's windows leave the screen with the host: an overlay kept above
// that stayed took the clicks meant for the windows shown after it.
TEST_F(WindowOps, AHostsWindowsLeaveTheScreenWithIt) {
    ASSERT_NO_FATAL_FAILURE(show_probe(overlay_config("aquarium"), {100, 100, 400, 300}, false));
    const ::Window overlay = static_cast<::Window>(ops().native("aquarium").value_or(0));
    ASSERT_NE(overlay, 0u);
    auto on_screen = [&] {
        const auto order = stacking();
        return std::find(order.begin(), order.end(), overlay) != order.end();
    };
    ASSERT_TRUE(pump_windows_until(on_screen));
    host_.reset();
    EXPECT_TRUE(pump_windows_until([&] { return !on_screen(); })) << "the overlay outlived its host";
}

TEST_F(WindowOps, AKeepAboveWindowStaysAboveANewlyFocusedWindow) {
    ASSERT_NO_FATAL_FAILURE(show_probe(overlay_config("aquarium"), {200, 200, 300, 200}, false));
    const ::Window overlay = static_cast<::Window>(ops().native("aquarium").value_or(0));
    ASSERT_NE(overlay, 0u);

    PlainWindow fresh("fresh", {150, 150, 500, 400});
    fresh.show();
    ASSERT_TRUE(pump_windows_until([&] { return net_active_window() == xid_of(fresh.window); }));
    pump_windows_for(300ms);
    auto order = stacking();
    auto pos = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    ASSERT_LT(pos(xid_of(fresh.window)), static_cast<long>(order.size()));
    EXPECT_GT(pos(overlay), pos(xid_of(fresh.window))) << "the focused window went above the overlay";

    // Without keep-above the next focused window covers it.
    ASSERT_TRUE(ops().set_keep_above("aquarium", false));
    PlainWindow later("later", {150, 150, 500, 400});
    later.show();
    ASSERT_TRUE(pump_windows_until([&] { return net_active_window() == xid_of(later.window); }));
    ASSERT_TRUE(pump_windows_until([&] {
        order = stacking();
        return pos(overlay) < pos(xid_of(later.window));
    }));
}

// A panel raised above a full overlay (as the companion panel goes above the
// position picker's), then the overlay above the panel: both are kept above
// the others, and neither restacking moves the keyboard away from the
// program the user types in. (The overlay's own label grants its page no
// probe reports, so a window of the drop's stands in for it.)
TEST_F(WindowOps, ARaisedWindowGoesAboveAnotherKeptAboveAndTheKeyboardStaysWhereItWas) {
    PlainWindow typing("typing", {50, 60, 300, 200});
    typing.show();
    ASSERT_TRUE(pump_windows_until([&] { return net_active_window() == xid_of(typing.window); }));
    ASSERT_NO_FATAL_FAILURE(show_probe(overlay_config("companion-chat"), {300, 300, 300, 200}, false));
    ASSERT_NO_FATAL_FAILURE(show_probe(overlay_config("aquarium"), {100, 100, 900, 700}, false));
    const ::Window chat = static_cast<::Window>(ops().native("companion-chat").value_or(0));
    const ::Window overlay = static_cast<::Window>(ops().native("aquarium").value_or(0));
    ASSERT_NE(chat, 0u);
    ASSERT_NE(overlay, 0u);
    auto above = [](::Window a, ::Window b) {
        auto order = stacking();
        auto pa = std::find(order.begin(), order.end(), a), pb = std::find(order.begin(), order.end(), b);
        return pa != order.end() && pb != order.end() && pa > pb;
    };
    // Shown last, the overlay covers the panel; a click there is its own.
    ASSERT_TRUE(pump_windows_until([&] { return above(overlay, chat); }));
    click_at(400, 400);
    ASSERT_TRUE(pump_windows_until([&] { return count("aquarium", "down") == 1; }));
    EXPECT_EQ(count("companion-chat", "down"), 0);

    ASSERT_TRUE(ops().raise("companion-chat"));
    ASSERT_TRUE(pump_windows_until([&] { return above(chat, overlay); })) << "the panel stayed under the overlay";
    click_at(400, 400);
    ASSERT_TRUE(pump_windows_until([&] { return count("companion-chat", "down") == 1; }));
    EXPECT_EQ(count("aquarium", "down"), 1);
    // Outside the panel the overlay still takes the click.
    click_at(800, 700);
    ASSERT_TRUE(pump_windows_until([&] { return count("aquarium", "down") == 2; }));

    ASSERT_TRUE(ops().raise("aquarium"));
    ASSERT_TRUE(pump_windows_until([&] { return above(overlay, chat); }));
    // Both stay above the window in front, which kept the keyboard all along.
    EXPECT_TRUE(above(chat, xid_of(typing.window)));
    pump_windows_for(300ms);
    EXPECT_EQ(net_active_window(), xid_of(typing.window));
    auto missing = ops().raise("no-such-window");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no window labelled no-such-window");
}

TEST_F(WindowOps, AWindowShownWithoutActivationLeavesTheFocusWhereItWas) {
    PlainWindow typing("typing", {50, 60, 300, 200});
    typing.show();
    ASSERT_TRUE(pump_windows_until([&] { return net_active_window() == xid_of(typing.window); }));

    WindowConfig quiet{"aquarium-window", "/click", "Quiet", 36, 30};
    quiet.focus = false;
    quiet.keep_above = true;
    quiet.skip_taskbar = true;
    ASSERT_NO_FATAL_FAILURE(show_probe(quiet, {400, 400, 36, 30}, false));
    pump_windows_for(500ms);
    EXPECT_EQ(net_active_window(), xid_of(typing.window));

    // The same window shown with activation would have taken it: the test
    // can see a change of focus.
    WindowConfig loud{"companion", "/click", "Loud", 200, 100};
    ASSERT_NO_FATAL_FAILURE(show_probe(loud, {600, 400, 200, 100}, true));
    EXPECT_TRUE(pump_windows_until([&] { return net_active_window() == ops().native("companion").value_or(0); }));
}

// Whether the X server's input focus is `top` or a window under it (GTK
// focuses a child of its own).
// The focus may be on a window that is just going (trapped, as window_pid).
bool x_focus_in(::Window top) {
    Display* d = xdisplay();
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    bool in = false;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    for (int depth = 0; depth < 8 && focus != 0 && focus != PointerRoot; ++depth) {
        if (focus == top) {
            in = true;
            break;
        }
        ::Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, focus, &root, &parent, &kids, &n) == 0) break;
        if (kids != nullptr) XFree(kids);
        if (parent == root) break;
        focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return in;
}

GtkWindow* toplevel_titled(const char* title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
}

// A window asked for the keyboard takes it wherever the X server holds it,
// whatever GTK last heard: keys typed now go where the server sends them,
// and GTK learns that the focus went elsewhere only when it reads that
// event, which a busy main loop has not done yet.
TEST_F(WindowOps, AWindowTakesTheKeyboardThatWentElsewhereBeforeItsProgramHeardOfIt) {
    PlainWindow other("other", {100, 100, 300, 200});
    other.show();
    ASSERT_TRUE(pump_windows_until([&] { return x_focus_in(xid_of(other.window)); }));
    ASSERT_NO_FATAL_FAILURE(show_probe(WindowConfig{"companion", "/click", "Quib", 300, 200}, {600, 400, 300, 200},
                                       true));
    const ::Window ours = ops().native("companion").value_or(0);
    GtkWindow* quib = toplevel_titled("Quib");
    ASSERT_NE(quib, nullptr);
    ASSERT_TRUE(pump_windows_until([&] { return x_focus_in(ours) && gtk_window_is_active(quib); }));

    // The keyboard goes to the other window; no event is read before the ask.
    XSetInputFocus(xdisplay(), xid_of(other.window), RevertToParent, CurrentTime);
    XSync(xdisplay(), False);
    ASSERT_TRUE(x_focus_in(xid_of(other.window)));
    ASSERT_TRUE(gtk_window_is_active(quib)) << "GTK heard of the move before the ask";
    ASSERT_TRUE(ops().take_keyboard_focus("companion"));
    EXPECT_TRUE(pump_windows_until([&] { return x_focus_in(ours); })) << "the keys still go to the other window";
}

TEST_F(WindowOps, TheForegroundGoesBackToTheOtherProgram) {
    const std::string probe = tarnwick::testing::build_dir().string() + "/testing/tarnwick_gtk_probe";
    if (::access(probe.c_str(), X_OK) != 0) GTEST_SKIP() << "the GTK probe is not built";
    auto other = session_->start({probe, "--title", "Other program"});
    std::optional<NativeWindow> theirs;
    ASSERT_TRUE(pump_windows_until([&] {
        theirs = ops().foreground();
        return theirs && window_pid(static_cast<::Window>(*theirs)) == session_->pid(other);
    })) << session_->err(other);
    EXPECT_FALSE(ops().is_own_window(*theirs));

    // Our window takes the keyboard, then hands the foreground back.
    ASSERT_NO_FATAL_FAILURE(show_probe(WindowConfig{"companion-chat", "/click", "Chat", 300, 200}, {700, 500, 300, 200},
                                       false));
    ASSERT_TRUE(ops().take_keyboard_focus("companion-chat"));
    const NativeWindow ours = ops().native("companion-chat").value_or(0);
    ASSERT_TRUE(pump_windows_until([&] { return ops().foreground() == ours; }));
    EXPECT_TRUE(ops().is_own_window(ours));
    EXPECT_TRUE(ops().force_foreground(*theirs));
    EXPECT_TRUE(pump_windows_until([&] { return net_active_window() == *theirs; }));

    // Never to a window of ours, to none, or to one that is gone.
    EXPECT_FALSE(ops().force_foreground(ours));
    EXPECT_FALSE(ops().force_foreground(0));
    session_->stop(other);
    pump_windows_for(300ms);
    EXPECT_FALSE(ops().force_foreground(*theirs));
}

TEST_F(WindowOps, PlacementFollowsTheWorkAreaAndThePointer) {
    std::optional<MonitorInfo> m;
    ASSERT_TRUE(pump_windows_until([&] {
        m = ops().primary_monitor();
        return m && m->work_area.y == 40;
    })) << "the panel's strut did not reach the work area";
    EXPECT_EQ(m->bounds, (ScreenRect{0, 0, 1280, 1024}));
    EXPECT_EQ(m->work_area, (ScreenRect{0, 40, 1280, 984}));
    EXPECT_EQ(m->scale_factor, 1);
    EXPECT_EQ(ops().monitors().size(), 1u);
    EXPECT_EQ(ops().monitor_at({10, 10}), m);
    EXPECT_FALSE(ops().monitor_at({5000, 10}).has_value());

    // A drop covers exactly the work area: not the panel.
    ASSERT_NO_FATAL_FAILURE(show_probe(overlay_config("aquarium"), m->work_area, false));
    auto current = ops().current_monitor("aquarium");
    ASSERT_TRUE(current && current->has_value());
    EXPECT_EQ((*current)->work_area, m->work_area);

    // A window centred in the work area, and one kept inside it.
    const auto centred = centred_in(m->work_area, 460, 700);
    ASSERT_NO_FATAL_FAILURE(show_probe(WindowConfig{"onboarding", "/click", "Centred", 460, 700}, centred, false));
    EXPECT_EQ(centred, (ScreenRect{410, 182, 460, 700}));
    const auto kept = kept_inside({1100, 0, 300, 200}, m->work_area);
    ASSERT_NO_FATAL_FAILURE(show_probe(WindowConfig{"login", "/click", "Kept", 300, 200}, kept, false));
    EXPECT_EQ(kept, (ScreenRect{980, 40, 300, 200}));

    // Logical and physical pixels are the same at scale 1; sizes read back.
    ASSERT_TRUE(ops().set_size("login", 320, 180, Units::logical));
    EXPECT_TRUE(pump_windows_until([&] { return ops().frame("login")->width == 320; }));
    EXPECT_EQ(ops().scale_factor("login").value_or(0), 1);

    // The pointer, in screen pixels.
    XTestFakeMotionEvent(xdisplay(), -1, 321, 222, CurrentTime);
    XFlush(xdisplay());
    EXPECT_TRUE(pump_windows_until([&] { return ops().pointer() == ScreenPoint{321, 222}; }));

    // A label without a window changes nothing and says so.
    auto r = ops().set_frame("nowhere", {0, 0, 10, 10});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no window labelled nowhere");
    EXPECT_FALSE(ops().current_monitor("nowhere"));
}

// The calls are made from any thread: the host runs them on its main thread.
TEST_F(WindowOps, OperationsFromAnotherThreadRunOnTheMainThread) {
    ASSERT_NO_FATAL_FAILURE(show_probe(WindowConfig{"settings", "/click", "Any thread", 300, 200}, {300, 300, 300, 200},
                                       false));
    Result<ScreenRect> seen = fail("not yet");
    bool moved = false;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        moved = ops().set_position("settings", {320, 330}, Units::physical).has_value();
        seen = ops().frame("settings");
        finished = true;
    });
    // The worker waits for this loop to run its calls.
    pump_windows_until([&] { return finished.load(); }, 10s);
    worker.join();
    EXPECT_TRUE(moved);
    EXPECT_TRUE(seen.has_value());
    EXPECT_TRUE(pump_windows_until([&] { return ops().frame("settings")->x == 320; }));
}

}  // namespace
}  // namespace tarnwick::gui
