#include "platform/linux/wayland_desktop.h"

#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

namespace {

class WaylandDesktop final : public Desktop {
public:
    WaylandDesktop(std::shared_ptr<Desktop> tree, std::shared_ptr<Desktop> x) : tree_(std::move(tree)), x_(std::move(x)) {}

    Result<WindowHandle> foreground_window() override {
        if (x_) {
            // A window of XWayland is in front only while the compositor
            // names it the X server's active window.
            if (auto w = x_->foreground_window(); w && *w != no_window) return tag(*w);
        }
        return tree_->foreground_window();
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
    static WindowHandle plain(WindowHandle w) { return w & ~kXwaylandWindowBit; }
    Desktop& on(WindowHandle w) { return (is_x(w) && x_) ? *x_ : *tree_; }
    WindowHandle same_side(WindowHandle asked, WindowHandle got) const {
        return is_x(asked) && x_ ? tag(got) : got;
    }

    std::shared_ptr<Desktop> tree_, x_;
};

}  // namespace

std::shared_ptr<Desktop> make_wayland_desktop(std::shared_ptr<Desktop> tree, std::shared_ptr<Desktop> xwayland) {
    return std::make_shared<WaylandDesktop>(std::move(tree), std::move(xwayland));
}

}  // namespace tarnwick::platform::linux_backend
