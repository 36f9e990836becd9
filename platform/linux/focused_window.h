// The one window a compositor names as focused, as a desktop: its title,
// app id, process and place, and nothing of the others (the compositor
// gives no list of them). The sources (sway's socket, KWin's script) keep
// the view up to date; this answers the desktop's questions from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tarnwick::platform::linux_backend {

struct FocusedView {
    WindowHandle handle = no_window;
    std::string title, app;
    ProcessId pid = 0;
    Rect rect;
};

// The title within `buffer_units` UTF-16 units' worth of bytes (four a
// unit), cut back to a character boundary.
std::string cut_title(std::string_view title, std::size_t buffer_units);

class FocusedWindowDesktop : public Desktop {
public:
    Result<WindowHandle> foreground_window() final;
    Result<std::string> window_title(WindowHandle w, std::size_t buffer_units) final;
    std::size_t window_title_length(WindowHandle w) final;
    Result<std::string> window_class(WindowHandle w, std::size_t buffer_units) final;
    WindowHandle ancestor(WindowHandle w, AncestorKind kind) final;
    WindowHandle owner(WindowHandle) final { return no_window; }
    bool is_tool_window(WindowHandle) final { return false; }
    ProcessId window_process_id(WindowHandle w) final;
    ThreadId window_thread_id(WindowHandle) final { return 0; }
    bool is_window(WindowHandle w) final { return view(w).has_value(); }
    bool is_window_visible(WindowHandle w) final { return view(w).has_value(); }
    Result<Rect> window_rect(WindowHandle w) final;
    std::uint32_t window_dpi(WindowHandle) final { return 96; }
    Result<std::int32_t> accessible_child_count(WindowHandle) final { return 0; }
    std::vector<WindowHandle> top_level_windows() final;
    std::vector<WindowHandle> child_windows(WindowHandle) final { return {}; }
    Result<std::string> process_image_path(ProcessId, std::size_t) final;
    Result<ProcessId> parent_process_id(ProcessId) final;
    Result<std::uint64_t> process_start_time(ProcessId) final;
    Result<std::vector<std::string>> process_arguments(ProcessId) final;

protected:
    // `who` names the compositor in failures ("sway", "KWin").
    explicit FocusedWindowDesktop(std::string who) : who_(std::move(who)) {}
    // The focused window now; none while no window has the focus.
    virtual std::optional<FocusedView> focused_view() = 0;
    // Why nothing more comes from the compositor; none while it is there.
    virtual std::optional<std::string> gone_reason() const = 0;

private:
    std::optional<FocusedView> view(WindowHandle w);
    Result<std::string> unnamed(std::string_view what) const;

    std::string who_;
};

}  // namespace tarnwick::platform::linux_backend
