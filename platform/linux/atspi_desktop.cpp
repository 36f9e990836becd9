// The desktop of a Wayland session, made of the accessibility tree's frames
// alone: the frame the session reports active is the foreground window, its
// name the title, its program's process the owner. Frames are numbered in
// the order first seen.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/proc.h"

namespace tarnwick::platform::linux_backend {

namespace {

class AtspiDesktop final : public Desktop {
public:
    explicit AtspiDesktop(std::shared_ptr<AtspiContext> ctx) : ctx_(std::move(ctx)) {}

    Result<WindowHandle> foreground_window() override {
        Guard g(ctx_->mu);
        ctx_->drain();
        Acc f = active_frame(*ctx_);
        if (!f) return fail("no window is active", std::string(errc::no_foreground));
        return handle_of(f);
    }
    Result<std::string> window_title(WindowHandle w, std::size_t buffer_units) override {
        Guard g(ctx_->mu);
        auto f = frame(w);
        if (!f) return fail("window " + std::to_string(w) + " does not exist", std::string(errc::element_gone));
        auto i = read_info(f);
        if (!i) return std::unexpected(i.error());
        if (buffer_units == 0) return fail("a buffer of no units", std::string(errc::invalid_argument));
        std::u16string u = text::to_utf16(i->name);
        if (u.size() > buffer_units - 1) u.resize(buffer_units - 1);
        return text::from_utf16_lossy(u);
    }
    std::size_t window_title_length(WindowHandle w) override {
        auto t = window_title(w, 1u << 20);
        return t ? text::utf16_len(*t) : 0;
    }
    Result<std::string> window_class(WindowHandle w, std::size_t) override {
        if (!is_window(w)) return fail("window " + std::to_string(w) + " does not exist", std::string(errc::element_gone));
        return std::string();
    }
    WindowHandle ancestor(WindowHandle w, AncestorKind kind) override {
        return kind == AncestorKind::parent || !is_window(w) ? no_window : w;
    }
    WindowHandle owner(WindowHandle) override { return no_window; }
    // Without the X server no window tells its type.
    bool is_tool_window(WindowHandle) override { return false; }
    ProcessId window_process_id(WindowHandle w) override {
        Guard g(ctx_->mu);
        auto f = frame(w);
        if (!f) return 0;
        GError* e = nullptr;
        guint pid = atspi_accessible_get_process_id(f, &e);
        if (e) {
            g_error_free(e);
            return 0;
        }
        return pid;
    }
    ThreadId window_thread_id(WindowHandle w) override { return window_process_id(w); }
    bool is_window(WindowHandle w) override {
        Guard g(ctx_->mu);
        auto f = frame(w);
        return f && read_info(f).has_value();
    }
    bool is_window_visible(WindowHandle w) override {
        Guard g(ctx_->mu);
        auto f = frame(w);
        if (!f) return false;
        auto i = read_info(f);
        return i && i->has(ATSPI_STATE_SHOWING);
    }
    Result<Rect> window_rect(WindowHandle w) override {
        Guard g(ctx_->mu);
        auto f = frame(w);
        if (!f) return fail("window " + std::to_string(w) + " does not exist", std::string(errc::element_gone));
        auto i = read_info(f);
        if (!i) return std::unexpected(i.error());
        return as_rect(read_property(f, *i, ElementProperty::bounding_rectangle));
    }
    std::uint32_t window_dpi(WindowHandle) override { return 0; }
    Result<std::int32_t> accessible_child_count(WindowHandle w) override {
        Guard g(ctx_->mu);
        auto f = frame(w);
        if (!f) return fail("window " + std::to_string(w) + " does not exist", std::string(errc::element_gone));
        GError* e = nullptr;
        gint n = atspi_accessible_get_child_count(f, &e);
        if (e) return fail(error_of(e, "reading the children"));
        return n;
    }
    std::vector<WindowHandle> top_level_windows() override {
        Guard g(ctx_->mu);
        std::vector<WindowHandle> out;
        for (auto& app : applications(*ctx_, 0)) {
            auto kids = children_of(*ctx_, app.get());
            if (!kids) continue;
            for (auto& k : *kids) out.push_back(handle_of(k));
        }
        return out;
    }
    std::vector<WindowHandle> child_windows(WindowHandle) override { return {}; }
    Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units) override {
        return linux_backend::process_image_path(pid, buffer_units);
    }
    Result<ProcessId> parent_process_id(ProcessId pid) override { return linux_backend::parent_process_id(pid); }
    Result<std::uint64_t> process_start_time(ProcessId pid) override {
        return linux_backend::process_start_time(pid);
    }
    Result<std::vector<std::string>> process_arguments(ProcessId pid) override {
        return linux_backend::process_arguments(pid);
    }

    // Frames are numbered in the order first seen; the number stays with
    // the frame while it lives.
    WindowHandle handle_of(const Acc& f) {
        auto rid = runtime_id_of(f.get());
        for (auto& [h, known] : frames_)
            if (runtime_id_of(known.get()) == rid) return h;
        WindowHandle h = next_++;
        frames_[h] = f;
        return h;
    }
    AtspiAccessible* frame(WindowHandle w) {
        auto it = frames_.find(w);
        return it == frames_.end() ? nullptr : it->second.get();
    }
    Result<WindowInfo> info(WindowHandle w) {
        auto t = window_title(w, 1u << 20);
        if (!t) return std::unexpected(t.error());
        return WindowInfo{window_process_id(w), *t};
    }

private:
    std::shared_ptr<AtspiContext> ctx_;
    std::map<WindowHandle, Acc> frames_;
    WindowHandle next_ = 1;
};

}  // namespace

std::shared_ptr<Desktop> make_atspi_desktop(std::shared_ptr<AtspiContext> ctx) {
    return std::make_shared<AtspiDesktop>(std::move(ctx));
}

}  // namespace tarnwick::platform::linux_backend
