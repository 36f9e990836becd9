// The backend opened on a Wayland session: only the accessibility tree is
// read. A program of its own (cmake: TEST_ALONE): the program opens one
// session for its life, and a second session in the process of the desktop
// session's tests, when it ended, told the accessibility registry that the
// connection listened to no change notices, so the programs sent that
// process's own session none again (its change stamps stood still, a field
// focused since never read as focused).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/linux/backend.h"
#include "testing/build_paths.h"
#include "testing/desktop_session.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"

namespace lb = tarnwick::platform::linux_backend;
namespace pf = tarnwick::platform;
using tarnwick::testing::DesktopSession;
using tarnwick::testing::eventually;

namespace {

using namespace std::chrono_literals;

const std::string kProbe = tarnwick::testing::built("testing/tarnwick_gtk_probe");
const std::string kXdo = tarnwick::testing::built("testing/tarnwick_xdo");

// On a Wayland session only the accessibility tree is read: the active
// window, its title and its elements, and nothing of keys, idle time or the
// clipboard.
TEST(WaylandSession, GivesTheAccessibilityTreeAlone) {
    if (auto missing = DesktopSession::missing_program())
        GTEST_SKIP() << "this machine lacks " << *missing << " (scripts/setup installs it)";
    DesktopSession session;
    session.enter();
    ASSERT_EQ(session.run({kXdo, "wait-wm", "20"}), 0);
    // Opened before the program starts, as the daemon does at its start
    // (it switches accessibility on).
    tarnwick::testing::ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", "wayland-test");
    auto o = lb::open_session();
    ASSERT_TRUE(o) << o.error().to_string();
    const auto probe = session.start({kProbe, "--title", "Probe One"});
    ASSERT_EQ(session.run({kXdo, "wait-window", "Probe One", "20"}), 0) << session.err(probe);
    ASSERT_EQ(session.run({kXdo, "activate", "Probe One"}), 0);
    EXPECT_EQ(o->kind, lb::SessionKind::wayland);
    EXPECT_FALSE(o->services.clipboard);
    EXPECT_FALSE(o->services.input);
    ASSERT_TRUE(o->services.desktop && o->services.automation);

    auto& d = *o->services.desktop;
    std::optional<pf::WindowHandle> active;
    ASSERT_TRUE(eventually([&] {
        auto fg = d.foreground_window();
        if (!fg) return false;
        active = *fg;
        return d.window_title(*fg, 512).value_or("") == "Probe One";
    }, 20s));
    auto client = o->services.automation->create_automation({std::nullopt, 3000ms});
    ASSERT_TRUE(client);
    auto root = (*client)->element_from_window(*active);
    ASSERT_TRUE(root && *root) << (root ? "null" : root.error().to_string());
    EXPECT_EQ(pf::as_string((*root)->current(pf::ElementProperty::name)).value_or(""), "Probe One");

    // Without a display the X session cannot be reached at all.
    env.set("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(lb::open_session().error().code(), pf::errc::unavailable);
}

}  // namespace
