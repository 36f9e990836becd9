#include "platform/linux/focused_window.h"

#include "base/unicode.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

std::string cut_title(std::string_view title, std::size_t buffer_units) {
    return std::string(text::truncate_bytes(title, buffer_units * 4));
}

std::optional<FocusedView> FocusedWindowDesktop::view(WindowHandle w) {
    auto v = focused_view();
    if (!v || v->handle != w) return std::nullopt;
    return v;
}

Result<std::string> FocusedWindowDesktop::unnamed(std::string_view what) const {
    return fail(who_ + " names no process " + std::string(what), std::string(errc::not_supported));
}

Result<WindowHandle> FocusedWindowDesktop::foreground_window() {
    if (auto why = gone_reason()) return fail(*why, std::string(errc::session_ended));
    auto v = focused_view();
    return v ? v->handle : no_window;
}

Result<std::string> FocusedWindowDesktop::window_title(WindowHandle w, std::size_t buffer_units) {
    auto v = view(w);
    if (!v) return fail(who_ + " has no such window in front", std::string(errc::not_found));
    return cut_title(v->title, buffer_units);
}

std::size_t FocusedWindowDesktop::window_title_length(WindowHandle w) {
    auto v = view(w);
    return v ? v->title.size() : 0;
}

Result<std::string> FocusedWindowDesktop::window_class(WindowHandle w, std::size_t) {
    auto v = view(w);
    if (!v) return fail(who_ + " has no such window in front", std::string(errc::not_found));
    return v->app;
}

WindowHandle FocusedWindowDesktop::ancestor(WindowHandle w, AncestorKind) { return view(w) ? w : no_window; }

ProcessId FocusedWindowDesktop::window_process_id(WindowHandle w) {
    auto v = view(w);
    return v ? v->pid : 0;
}

Result<Rect> FocusedWindowDesktop::window_rect(WindowHandle w) {
    auto v = view(w);
    if (!v) return fail(who_ + " has no such window in front", std::string(errc::not_found));
    return v->rect;
}

std::vector<WindowHandle> FocusedWindowDesktop::top_level_windows() {
    auto v = focused_view();
    if (!v) return {};
    return {v->handle};
}

Result<std::string> FocusedWindowDesktop::process_image_path(ProcessId, std::size_t) { return unnamed("paths"); }
Result<ProcessId> FocusedWindowDesktop::parent_process_id(ProcessId) {
    return fail(who_ + " names no process parents", std::string(errc::not_supported));
}
Result<std::uint64_t> FocusedWindowDesktop::process_start_time(ProcessId) {
    return fail(who_ + " names no process times", std::string(errc::not_supported));
}
Result<std::vector<std::string>> FocusedWindowDesktop::process_arguments(ProcessId) {
    return fail(who_ + " names no process arguments", std::string(errc::not_supported));
}

}  // namespace tarnwick::platform::linux_backend
