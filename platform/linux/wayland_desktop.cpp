#include "platform/linux/wayland_desktop.h"

#include <optional>

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

namespace {

class WaylandDesktop final : public Desktop {
public:
    WaylandDesktop(std::shared_ptr<Desktop> tree, std::shared_ptr<Desktop> x, std::shared_ptr<Desktop> compositor)
        : tree_(std::move(tree)), x_(std::move(x)), c_(std::move(compositor)) {}

    Result<WindowHandle> foreground_window() override {
        // The window the compositor names as focused, where it names one.
        std::optional<WindowHandle> focused;
        if (c_)
            if (auto f = c_->foreground_window(); f && *f != no_window) focused = *f;
        if (x_) {
            // A window of XWayland is in front only while the compositor
            // names it the X server's active window, and, where the
            // compositor also names its focused window, while that is the
            // same window: a compositor may leave the X server's active
            // window standing once the focus went to a Wayland window.
            if (auto w = x_->foreground_window(); w && *w != no_window) {
                if (!focused) return tag(*w);
                auto x_title = x_->window_title(*w, 4096);
                auto c_title = c_->window_title(*focused, 4096);
                if (!x_title || !c_title || *x_title == *c_title) return tag(*w);
            }
        }
        auto frame = tree_->foreground_window();
        if (!focused) return frame;
        // The tree's active frame is the window in front when it is the
        // focused window's program's (by process, or by title where a
        // sandbox shows the tree another process): its elements are read.
        // Else the focused window shows no tree (or the tree has not caught
        // up), and it is named as the compositor names it.
        if (frame && *frame != no_window) {
            const ProcessId pid = c_->window_process_id(*focused);
            if (pid != 0 && tree_->window_process_id(*frame) == pid) return frame;
            auto title = c_->window_title(*focused, 4096);
            if (title && !title->empty() && tree_->window_title(*frame, 4096).value_or("") == *title) return frame;
        }
        return *focused | kCompositorWindowBit;
    }
    Result<std::string> window_title(WindowHandle w, std::size_t buffer_units) override {
        return on(w).window_title(plain(w), buffer_units);
    }
    std::size_t window_title_length(WindowHandle w) override { return on(w).window_title_length(plain(w)); }
    Result<std::string> window_class(WindowHandle w, std::size_t buffer_units) override {
        return on(w).window_class(plain(w), buffer_units);
    }
    WindowHandle ancestor(WindowHandle w, AncestorKind kind) override {
        return same_side(w, on(w).ancestor(plain(w), kind));
    }
    WindowHandle owner(WindowHandle w) override { return same_side(w, on(w).owner(plain(w))); }
    bool is_tool_window(WindowHandle w) override { return on(w).is_tool_window(plain(w)); }
    ProcessId window_process_id(WindowHandle w) override { return on(w).window_process_id(plain(w)); }
    ThreadId window_thread_id(WindowHandle w) override { return on(w).window_thread_id(plain(w)); }
    bool is_window(WindowHandle w) override { return on(w).is_window(plain(w)); }
    bool is_window_visible(WindowHandle w) override { return on(w).is_window_visible(plain(w)); }
    Result<Rect> window_rect(WindowHandle w) override { return on(w).window_rect(plain(w)); }
    std::uint32_t window_dpi(WindowHandle w) override { return on(w).window_dpi(plain(w)); }
    Result<std::int32_t> accessible_child_count(WindowHandle w) override {
        return on(w).accessible_child_count(plain(w));
    }
    std::vector<WindowHandle> top_level_windows() override {
        auto out = tree_->top_level_windows();
        if (x_)
            for (auto w : x_->top_level_windows()) out.push_back(tag(w));
        return out;
    }
    std::vector<WindowHandle> child_windows(WindowHandle w) override {
        std::vector<WindowHandle> out;
        for (auto c : on(w).child_windows(plain(w))) out.push_back(same_side(w, c));
        return out;
    }
    Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units) override {
        return tree_->process_image_path(pid, buffer_units);
    }
    Result<ProcessId> parent_process_id(ProcessId pid) override { return tree_->parent_process_id(pid); }
    Result<std::uint64_t> process_start_time(ProcessId pid) override { return tree_->process_start_time(pid); }
    Result<std::vector<std::string>> process_arguments(ProcessId pid) override {
        return tree_->process_arguments(pid);
    }

private:
    static WindowHandle tag(WindowHandle w) { return w == no_window ? no_window : (w | kXwaylandWindowBit); }
    static bool is_x(WindowHandle w) { return (w & kXwaylandWindowBit) != 0; }
    static bool is_c(WindowHandle w) { return (w & kCompositorWindowBit) != 0; }
    static WindowHandle plain(WindowHandle w) { return w & ~(kXwaylandWindowBit | kCompositorWindowBit); }
    Desktop& on(WindowHandle w) {
        if (is_x(w) && x_) return *x_;
        if (is_c(w) && c_) return *c_;
        return *tree_;
    }
    WindowHandle same_side(WindowHandle asked, WindowHandle got) const {
        if (got == no_window) return no_window;
        if (is_x(asked) && x_) return tag(got);
        if (is_c(asked) && c_) return got | kCompositorWindowBit;
        return got;
    }

    std::shared_ptr<Desktop> tree_, x_, c_;
};

}  // namespace

std::shared_ptr<Desktop> make_wayland_desktop(std::shared_ptr<Desktop> tree, std::shared_ptr<Desktop> xwayland,
                                              std::shared_ptr<Desktop> compositor) {
    return std::make_shared<WaylandDesktop>(std::move(tree), std::move(xwayland), std::move(compositor));
}

}  // namespace tarnwick::platform::linux_backend
