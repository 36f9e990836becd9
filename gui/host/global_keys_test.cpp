// Desktop-wide chords on a real X server (the private session of the test):
// a grabbed chord's press and release reach its handler, with or without
// Caps Lock, and a chord another program holds is refused.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "gui/host/global_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "testing/desktop_session.h"

namespace tarnwick::gui {
namespace {

// Presses the keys in order and releases them in reverse, as a user would,
// through the X server's test extension on a connection of its own.
void type_chord(Display* x, const std::vector<KeySym>& keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), False, CurrentTime);
    XSync(x, False);
}

// Runs the main loop until `done` holds (or a generous patience ends).
template <class F>
bool pump_until(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// One desktop for the whole program: GTK keeps the first display it opens
// for the life of the process, and a test after one that ended its own
// session would find GTK on that ended server (which ends the program).
class GlobalShortcutsX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::DesktopSession::missing_program()) return;
        session_ = std::make_unique<testing::DesktopSession>();
        session_->enter();
        gtk_ready_ = gtk_init_check(nullptr, nullptr);
    }
    static void TearDownTestSuite() { session_.reset(); }
    void SetUp() override {
        if (auto missing = testing::DesktopSession::missing_program())
            GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
        ASSERT_TRUE(gtk_ready_) << "GTK did not start on the session's display";
    }

    static inline std::unique_ptr<testing::DesktopSession> session_;
    static inline bool gtk_ready_ = false;
};

TEST_F(GlobalShortcutsX11, AGrabbedChordReachesItsHandlerAndAHeldOneIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);

    auto shortcuts = make_x11_global_shortcuts();
    std::vector<bool> seen;
    const ShortcutChord super_shift_g{};
    ASSERT_TRUE(shortcuts->register_chord(super_shift_g, [&](bool pressed) { seen.push_back(pressed); }));

    type_chord(other, {XK_Super_L, XK_Shift_L, XK_g});
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, std::vector<bool>({true, false}));

    // Caps Lock on does not hide the chord.
    type_chord(other, {XK_Caps_Lock});
    type_chord(other, {XK_Super_L, XK_Shift_L, XK_g});
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 4; }));
    type_chord(other, {XK_Caps_Lock});

    // Another program holds Ctrl+Alt+K: the registration says so.
    const KeyCode k = XKeysymToKeycode(other, XK_k);
    XGrabKey(other, k, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto refused = shortcuts->register_chord({false, false, true, true, "k"}, [](bool) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Ctrl+Alt+K is already taken by another program");

    // Once unregistered, the chord reaches the program that grabs it next.
    ASSERT_TRUE(shortcuts->unregister_chord(super_shift_g));
    static int grab_errors = 0;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int { return ++grab_errors, 0; });
    XGrabKey(other, XKeysymToKeycode(other, XK_g), ShiftMask | Mod4Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    EXPECT_EQ(grab_errors, 0);
    XCloseDisplay(other);
}

// A registration from another thread while the main thread holds its loop
// without turning it (as the shut-down does while it joins the page
// commands' threads) ends with an error instead of waiting for ever.
TEST_F(GlobalShortcutsX11, ARegistrationTheMainThreadCannotServeEndsWithAnError) {
    auto shortcuts = make_x11_global_shortcuts();
    GMainContext* ctx = g_main_context_default();
    ASSERT_TRUE(g_main_context_acquire(ctx));
    auto registered = std::async(std::launch::async, [&] { return shortcuts->register_chord({}, [](bool) {}); });
    ASSERT_EQ(registered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the registration never ended";
    const auto r = registered.get();
    g_main_context_release(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the window system did not answer in time");
}

}  // namespace
}  // namespace tarnwick::gui
