#include "platform/linux/wayland_desktop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/linux/focused_window.h"

namespace tarnwick::platform::linux_backend {
namespace {

// A side of the session that names one window in front (or none).
class Front final : public FocusedWindowDesktop {
public:
    explicit Front(std::optional<FocusedView> v) : FocusedWindowDesktop("the side"), v_(std::move(v)) {}

protected:
    std::optional<FocusedView> focused_view() override { return v_; }
    std::optional<std::string> gone_reason() const override { return std::nullopt; }

private:
    std::optional<FocusedView> v_;
};

std::shared_ptr<Desktop> front(WindowHandle w, const char* title, ProcessId pid) {
    return std::make_shared<Front>(FocusedView{w, title, "app", pid, Rect{}});
}
std::shared_ptr<Desktop> nothing() { return std::make_shared<Front>(std::nullopt); }

// The X server's active window is in front while the compositor names no
// window or names that one; once the compositor names another window (the
// focus went to a Wayland window and the X server's active window was left
// standing) that one is, by the tree's frame where it is its program's.
TEST(WaylandDesktop, TheXServersActiveWindowIsInFrontOnlyWhileTheCompositorAgrees) {
    const WindowHandle x = 5, frame = 9, focused = 3;
    struct Case {
        const char* what;
        std::shared_ptr<Desktop> tree, xwayland, compositor;
        WindowHandle want;
    } cases[] = {
        {"no compositor's view", front(frame, "Harbour Notes", 10), front(x, "Quay Ledger", 20), nullptr,
         x | kXwaylandWindowBit},
        {"the compositor names nothing", front(frame, "Harbour Notes", 10), front(x, "Quay Ledger", 20), nothing(),
         x | kXwaylandWindowBit},
        {"the compositor names the X window", front(frame, "Harbour Notes", 10), front(x, "Quay Ledger", 20),
         front(focused, "Quay Ledger", 0), x | kXwaylandWindowBit},
        {"the compositor names a window without a tree", front(frame, "Harbour Notes", 10),
         front(x, "Quay Ledger", 20), front(focused, "Slipway Rota", 30), focused | kCompositorWindowBit},
        {"the compositor names the tree's frame by its title", front(frame, "Harbour Notes", 10),
         front(x, "Quay Ledger", 20), front(focused, "Harbour Notes", 0), frame},
        {"the compositor names the tree's frame by its process", front(frame, "Harbour Notes", 10),
         front(x, "Quay Ledger", 20), front(focused, "Harbour Notes - edited", 10), frame},
        {"no X window active", front(frame, "Harbour Notes", 10), nothing(), front(focused, "Slipway Rota", 30),
         focused | kCompositorWindowBit},
    };
    for (auto& c : cases) {
        auto d = make_wayland_desktop(c.tree, c.xwayland, c.compositor);
        auto got = d->foreground_window();
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, c.want) << c.what;
        EXPECT_TRUE(d->window_title(*got, 4096).has_value()) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::platform::linux_backend
