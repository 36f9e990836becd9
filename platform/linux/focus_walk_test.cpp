// The window in front on a desktop whose window manager names no active
// window: found from the input focus and the window tree, and kept between
// asks only as long as the server reports no change of the focus or of that
// tree. A private
// X server without a window manager; this test plays the window manager's
// part (frames, WM_STATE) on a connection of its own.
// gtest first: Xlib's None and Bool macros would rename gtest's own names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_util.h"
#include "testing/desktop_session.h"

namespace lb = tarnwick::platform::linux_backend;
namespace pf = tarnwick::platform;
using tarnwick::testing::DesktopSession;

namespace {

class FocusWalk : public ::testing::Test {
protected:
    void SetUp() override {
        DesktopSession::Options o;
        o.window_manager = false;
        if (auto missing = DesktopSession::missing_program(o)) GTEST_SKIP() << "this machine lacks " << *missing;
        session_ = std::make_unique<DesktopSession>(o);
        const std::string display = session_->env().at("DISPLAY");
        auto conn = lb::XConnection::open(display);
        ASSERT_TRUE(conn) << conn.error().to_string();
        conn_ = *conn;
        desktop_ = lb::make_x11_desktop(conn_, {});
        wm_ = XOpenDisplay(display.c_str());
        ASSERT_TRUE(wm_);
        wm_state_ = XInternAtom(wm_, "WM_STATE", False);
    }
    void TearDown() override {
        if (wm_) XCloseDisplay(wm_);
        desktop_.reset();
        conn_.reset();
    }

    Window window(Window parent) {
        const Window w = XCreateSimpleWindow(wm_, parent, 0, 0, 200, 100, 0, 0, 0);
        XMapWindow(wm_, w);
        return w;
    }
    void managed(Window w, bool on) {
        if (on) {
            const long state[2] = {1, 0};  // NormalState, no icon
            XChangeProperty(wm_, w, wm_state_, wm_state_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(state), 2);
        } else {
            XDeleteProperty(wm_, w, wm_state_);
        }
    }
    // What the window manager did has reached the server, and the events
    // it made have reached the program's connection (a round trip of that
    // connection; a program asking later has them queued).
    void done() {
        XSync(wm_, False);
        tarnwick::MutexLock g(conn_->mutex());
        XSync(conn_->dpy(), False);
    }

    pf::WindowHandle front() {
        auto fg = desktop_->foreground_window();
        return fg ? *fg : 0;
    }
    std::unique_ptr<DesktopSession> session_;
    std::shared_ptr<lb::XConnection> conn_;
    std::shared_ptr<pf::Desktop> desktop_;
    Display* wm_ = nullptr;
    Atom wm_state_ = 0;
};

unsigned long next_request(lb::XConnection& c) {
    tarnwick::MutexLock g(c.mutex());
    return NextRequest(c.dpy());
}

TEST_F(FocusWalk, TheWindowInFrontFollowsTheFocusAndTheTreeAndAKeptAnswerCostsNoRequest) {
    const Window root = DefaultRootWindow(wm_);
    const Window frame_a = window(root), client_a = window(frame_a), inner = window(client_a);
    const Window frame_b = window(root), client_b = window(frame_b);
    managed(client_a, true);
    managed(client_b, true);
    XSetInputFocus(wm_, inner, RevertToParent, CurrentTime);
    done();

    // The program's window below the frame holds the focused child.
    EXPECT_EQ(front(), client_a);
    // Asked again with nothing changed: nothing is sent to the server.
    const unsigned long before = next_request(*conn_);
    EXPECT_EQ(front(), client_a);
    EXPECT_EQ(front(), client_a);
    EXPECT_EQ(next_request(*conn_) - before, 0u);

    // The focus alone moves, to the other program's window and back.
    XSetInputFocus(wm_, client_b, RevertToParent, CurrentTime);
    done();
    EXPECT_EQ(front(), client_b);
    XSetInputFocus(wm_, inner, RevertToParent, CurrentTime);
    done();
    EXPECT_EQ(front(), client_a);
    const unsigned long kept = next_request(*conn_);
    EXPECT_EQ(front(), client_a);
    EXPECT_EQ(next_request(*conn_) - kept, 0u);

    // No longer a managed program's window: the frame is what holds it.
    managed(client_a, false);
    done();
    EXPECT_EQ(front(), frame_a);
    managed(client_a, true);
    done();
    EXPECT_EQ(front(), client_a);

    // The focused child moves into the other program's window.
    XReparentWindow(wm_, inner, client_b, 0, 0);
    XMapWindow(wm_, inner);
    XSetInputFocus(wm_, inner, RevertToParent, CurrentTime);
    done();
    EXPECT_EQ(front(), client_b);

    // That window ends: the focus falls back to its frame.
    XDestroyWindow(wm_, client_b);
    done();
    EXPECT_EQ(front(), frame_b);

    // The focus on the root: nothing is in front.
    XSetInputFocus(wm_, root, RevertToNone, CurrentTime);
    done();
    auto none = desktop_->foreground_window();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), pf::errc::no_foreground);
}

}  // namespace
