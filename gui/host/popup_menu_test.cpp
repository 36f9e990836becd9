// A page's menu on a real X server (the private session of the test) while
// another program holds the pointer, as a window manager does for the click
// that asked for the menu: the menu shows once the pointer is let go, and
// answers nothing when it stays held.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "gui/host/popup_menu.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/desktop_session.h"

namespace tarnwick::gui {
namespace {

// Runs the main loop until `done` holds (or a generous patience ends).
template <class F>
bool pump_until(F done, std::chrono::seconds patience = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The menu up over `parent`, if any.
GtkWidget* shown_menu(GtkWidget* parent) {
    GtkWidget* found = nullptr;
    for (GList* l = gtk_menu_get_for_attach_widget(parent); l != nullptr && found == nullptr; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    return found;
}

struct Held {
    Display* other = XOpenDisplay(nullptr);
    bool grabbed = false;
    Held() {
        if (other == nullptr) return;
        grabbed = XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                               0, 0, CurrentTime) == GrabSuccess;
        XSync(other, False);
    }
    void let_go() {
        XUngrabPointer(other, CurrentTime);
        XSync(other, False);
    }
    ~Held() {
        if (other != nullptr) XCloseDisplay(other);
    }
};

TEST(PopupMenuX11, AMenuWhosePointerIsHeldElsewhereShowsOnceItIsLetGoAndAnswersNothingWhenItStaysHeld) {
    if (auto missing = testing::DesktopSession::missing_program())
        GTEST_SKIP() << *missing << " is not installed (scripts/setup installs it)";
    testing::DesktopSession session;
    session.enter();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
    const std::vector<MenuEntry> entries{{"hide", "Hide for now"}, {}, {"off", "Turn off the idle quib"}};

    // Held when the menu is asked for, let go a moment later: it shows then.
    {
        Held held;
        ASSERT_TRUE(held.grabbed);
        bool answered = false;
        std::optional<std::string> chosen = "(unset)";
        popup_menu(window, entries, [&](std::optional<std::string> c) {
            answered = true;
            chosen = std::move(c);
        });
        // Not up while the pointer is held, and not answered either.
        pump_until([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(shown_menu(window), nullptr);
        EXPECT_FALSE(answered);
        held.let_go();
        GtkWidget* menu = nullptr;
        ASSERT_TRUE(pump_until([&] { return (menu = shown_menu(window)) != nullptr; }));
        EXPECT_FALSE(answered);
        gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));  // as Escape does
        ASSERT_TRUE(pump_until([&] { return answered; }));
        EXPECT_EQ(chosen, std::nullopt);
    }

    // Held all along: no menu, and the answer is nothing.
    {
        Held held;
        ASSERT_TRUE(held.grabbed);
        bool answered = false;
        std::optional<std::string> chosen = "(unset)";
        popup_menu(window, entries, [&](std::optional<std::string> c) {
            answered = true;
            chosen = std::move(c);
        });
        ASSERT_TRUE(pump_until([&] { return answered || shown_menu(window) != nullptr; }));
        EXPECT_TRUE(answered);
        EXPECT_EQ(shown_menu(window), nullptr);
        EXPECT_EQ(chosen, std::nullopt);
    }
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tarnwick::gui
