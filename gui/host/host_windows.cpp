#include "gui/host/host_windows.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui/host/main_thread.h"
#include "gui/host/x11_window.h"

namespace tarnwick::gui {

namespace {

// How long a call from another thread waits for the main thread; a main
// loop that is busy longer than this (or no longer runs) answers late.
constexpr std::chrono::seconds kMainThreadPatience{2};

Error no_window(const std::string& label) { return Error(fmt::format("no window labelled {}", label)); }
Error main_thread_late() { return Error("the window system did not answer in time"); }

}  // namespace

HostWindows::HostWindows(HostWindowHooks hooks) : hooks_(std::move(hooks)), main_(std::this_thread::get_id()) {}

template <class T>
T HostWindows::on_main(std::function<T()> fn, T late) {
    if (std::this_thread::get_id() == main_) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    main_queue_.run([fn = std::move(fn), done] { done->set_value(fn()); }, [done, late] { done->set_value(late); });
    if (answer.wait_for(kMainThreadPatience) != std::future_status::ready) return late;
    return answer.get();
}

Result<void> HostWindows::with_window(const std::string& label, const std::function<void(GtkWidget*)>& fn) {
    return on_main<Result<void>>(
        [this, label, fn]() -> Result<void> {
            GtkWidget* w = hooks_.find(label);
            if (w == nullptr) return std::unexpected(no_window(label));
            fn(w);
            return {};
        },
        std::unexpected(main_thread_late()));
}

bool HostWindows::exists(const std::string& label) {
    return on_main<bool>([this, label] { return hooks_.find(label) != nullptr; }, false);
}

Result<void> HostWindows::show(const std::string& label, bool activate) {
    return with_window(label, [this, label, activate](GtkWidget*) { hooks_.show(label, activate); });
}

Result<void> HostWindows::hide(const std::string& label) {
    return with_window(label, [this, label](GtkWidget*) { hooks_.hide(label); });
}

Result<void> HostWindows::set_keep_above(const std::string& label, bool above) {
    return with_window(label, [this, label, above](GtkWidget* w) {
        state_[label].keep_above = above;
        x11::set_keep_above(w, above && !standing_back_);
    });
}

void HostWindows::stand_back(bool back) {
    if (back == standing_back_) return;
    standing_back_ = back;
    for (const auto& [label, s] : state_) {
        if (!s.keep_above) continue;
        if (GtkWidget* w = hooks_.find(label)) x11::set_keep_above(w, !back);
    }
}

Result<void> HostWindows::raise(const std::string& label) {
    return with_window(label, [](GtkWidget* w) { x11::raise(w); });
}

Result<void> HostWindows::set_skip_taskbar(const std::string& label, bool skip) {
    return with_window(label, [skip](GtkWidget* w) { x11::set_skip_taskbar(w, skip); });
}

Result<void> HostWindows::set_focusable(const std::string& label, bool focusable) {
    return with_window(label, [focusable](GtkWidget* w) { x11::set_focusable(w, focusable); });
}

void HostWindows::apply_input(const std::string& label, GtkWidget* w) {
    const State& s = state_[label];
    if (s.ignore_pointer)
        x11::set_input_region(w, std::vector<ScreenRect>{});
    else
        x11::set_input_region(w, s.hit_rects);
    // Drawn opaque for want of a compositing manager: only what the page
    // shows is drawn (the parts that take the pointer are those).
    if (x11::shaped_when_opaque(w)) x11::set_drawn_region(w, s.hit_rects);
}

Result<void> HostWindows::set_ignore_pointer(const std::string& label, bool ignore) {
    return with_window(label, [this, label, ignore](GtkWidget* w) {
        state_[label].ignore_pointer = ignore;
        apply_input(label, w);
    });
}

Result<void> HostWindows::set_hit_rects(const std::string& label, const std::optional<std::vector<ScreenRect>>& rects) {
    return with_window(label, [this, label, rects](GtkWidget* w) {
        state_[label].hit_rects = rects;
        apply_input(label, w);
    });
}

Result<void> HostWindows::set_position(const std::string& label, ScreenPoint at, Units units) {
    return with_window(label, [at, units](GtkWidget* w) {
        const int s = units == Units::logical ? x11::scale_factor(w) : 1;
        x11::move(w, {at.x * s, at.y * s});
    });
}

Result<void> HostWindows::set_size(const std::string& label, int width, int height, Units units) {
    return with_window(label, [width, height, units](GtkWidget* w) {
        const int s = units == Units::logical ? x11::scale_factor(w) : 1;
        x11::resize(w, width * s, height * s);
    });
}

Result<void> HostWindows::set_frame(const std::string& label, ScreenRect f) {
    return with_window(label, [f](GtkWidget* w) {
        x11::move(w, {f.x, f.y});
        x11::resize(w, f.width, f.height);
    });
}

Result<ScreenRect> HostWindows::frame(const std::string& label) {
    return on_main<Result<ScreenRect>>(
        [this, label]() -> Result<ScreenRect> {
            GtkWidget* w = hooks_.find(label);
            if (w == nullptr) return std::unexpected(no_window(label));
            return x11::frame(w);
        },
        std::unexpected(main_thread_late()));
}

Result<int> HostWindows::scale_factor(const std::string& label) {
    return on_main<Result<int>>(
        [this, label]() -> Result<int> {
            GtkWidget* w = hooks_.find(label);
            if (w == nullptr) return std::unexpected(no_window(label));
            return x11::scale_factor(w);
        },
        std::unexpected(main_thread_late()));
}

Result<std::optional<MonitorInfo>> HostWindows::current_monitor(const std::string& label) {
    return on_main<Result<std::optional<MonitorInfo>>>(
        [this, label]() -> Result<std::optional<MonitorInfo>> {
            GtkWidget* w = hooks_.find(label);
            if (w == nullptr) return std::unexpected(no_window(label));
            return x11::monitor_of(w);
        },
        std::unexpected(main_thread_late()));
}

std::vector<MonitorInfo> HostWindows::monitors() {
    return on_main<std::vector<MonitorInfo>>([] { return x11::monitors(); }, {});
}

std::optional<MonitorInfo> HostWindows::primary_monitor() {
    return on_main<std::optional<MonitorInfo>>([] { return x11::primary_monitor(); }, std::nullopt);
}

std::optional<MonitorInfo> HostWindows::monitor_at(ScreenPoint p) {
    return on_main<std::optional<MonitorInfo>>([p] { return x11::monitor_at(p); }, std::nullopt);
}

std::optional<ScreenPoint> HostWindows::pointer() {
    return on_main<std::optional<ScreenPoint>>([] { return x11::pointer(); }, std::nullopt);
}

std::optional<NativeWindow> HostWindows::foreground() {
    return on_main<std::optional<NativeWindow>>([] { return x11::active_window(); }, std::nullopt);
}

std::optional<NativeWindow> HostWindows::native(const std::string& label) {
    return on_main<std::optional<NativeWindow>>(
        [this, label]() -> std::optional<NativeWindow> {
            GtkWidget* w = hooks_.find(label);
            return w != nullptr ? x11::native(w) : std::nullopt;
        },
        std::nullopt);
}

bool HostWindows::is_own_window(NativeWindow w) {
    return on_main<bool>([w] { return x11::is_own_window(w); }, false);
}

bool HostWindows::force_foreground(NativeWindow w) {
    return on_main<bool>([w] { return x11::force_foreground(w); }, false);
}

Result<void> HostWindows::take_keyboard_focus(const std::string& label) {
    return with_window(label, [this, label](GtkWidget* w) {
        if (!gtk_widget_get_visible(w)) hooks_.show(label, true);
        x11::take_keyboard_focus(w);
    });
}

Result<void> HostWindows::hold_keyboard(const std::string& label) {
    return with_window(label, [this, label](GtkWidget* w) {
        if (!gtk_widget_get_visible(w)) hooks_.show(label, true);
        x11::hold_keyboard(w);
    });
}

Result<void> HostWindows::give_keyboard_back(const std::string& label) {
    return with_window(label, [](GtkWidget* w) { x11::give_keyboard_back(w); });
}

bool HostWindows::keeps_above(const std::string& label) const {
    auto it = state_.find(label);
    return it != state_.end() && it->second.keep_above;
}

void HostWindows::forget(const std::string& label) { state_.erase(label); }

nlohmann::json monitor_json(const MonitorInfo& m) {
    auto size = [](const ScreenRect& r) { return nlohmann::json{{"width", r.width}, {"height", r.height}}; };
    auto position = [](const ScreenRect& r) { return nlohmann::json{{"x", r.x}, {"y", r.y}}; };
    return {
        {"name", m.name},
        {"size", size(m.bounds)},
        {"position", position(m.bounds)},
        {"workArea", {{"position", position(m.work_area)}, {"size", size(m.work_area)}}},
        {"scaleFactor", m.scale_factor},
    };
}

}  // namespace tarnwick::gui
