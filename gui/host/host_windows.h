// The host's WindowControl: the window operations of window_control.h on
// the windows of a WebviewHost, run on the GTK main thread (a call from
// another thread is handed to it and waited for).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gui/commands/window_control.h"
#include "gui/host/main_thread.h"

typedef struct _GtkWidget GtkWidget;

namespace tarnwick::gui {

struct HostWindowHooks {
    // The GTK window of a label; null when there is none. Main thread.
    std::function<GtkWidget*(const std::string& label)> find;
    // Shows the window the way the host shows windows (its page loads when
    // first shown). Main thread.
    std::function<void(const std::string& label, bool activate)> show;
    std::function<void(const std::string& label)> hide;
};

class HostWindows final : public WindowControl {
public:
    // Made on the main thread, which it remembers as the one to run on, and
    // ended there. A call that timed out leaves its work queued on the main
    // loop; once the control is gone that work does nothing.
    explicit HostWindows(HostWindowHooks hooks);

    bool exists(const std::string& label) override;
    Result<void> show(const std::string& label, bool activate) override;
    Result<void> hide(const std::string& label) override;
    Result<void> set_keep_above(const std::string& label, bool above) override;
    Result<void> raise(const std::string& label) override;
    Result<void> set_skip_taskbar(const std::string& label, bool skip) override;
    Result<void> set_focusable(const std::string& label, bool focusable) override;
    Result<void> set_ignore_pointer(const std::string& label, bool ignore) override;
    Result<void> set_hit_rects(const std::string& label, const std::optional<std::vector<ScreenRect>>& rects) override;
    Result<void> set_position(const std::string& label, ScreenPoint at, Units units) override;
    Result<void> set_size(const std::string& label, int width, int height, Units units) override;
    Result<void> set_frame(const std::string& label, ScreenRect frame) override;
    Result<ScreenRect> frame(const std::string& label) override;
    Result<int> scale_factor(const std::string& label) override;
    Result<std::optional<MonitorInfo>> current_monitor(const std::string& label) override;
    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> primary_monitor() override;
    std::optional<MonitorInfo> monitor_at(ScreenPoint p) override;
    std::optional<ScreenPoint> pointer() override;
    std::optional<NativeWindow> foreground() override;
    std::optional<NativeWindow> native(const std::string& label) override;
    bool is_own_window(NativeWindow w) override;
    bool force_foreground(NativeWindow w) override;
    Result<void> take_keyboard_focus(const std::string& label) override;
    Result<void> hold_keyboard(const std::string& label) override;
    Result<void> give_keyboard_back(const std::string& label) override;

    // Whether the window was last asked to stay above the others. Main thread.
    bool keeps_above(const std::string& label) const;
    // A window that went away forgets what was set on it. Main thread.
    void forget(const std::string& label);
    // While the dashboard has the keyboard the windows kept above the others
    // (the quib, its helpers) stand back beneath it, so that none covers
    // the dashboard's own controls; they are kept above again once it lost
    // the keyboard or went. Main thread.
    void stand_back(bool back);

private:
    // Runs `fn` on the main thread and answers what it answered, or
    // `late` when the main thread did not take it up in time (or took it up
    // after this control's end).
    template <class T>
    T on_main(std::function<T()> fn, T late);
    Result<void> with_window(const std::string& label, const std::function<void(GtkWidget*)>& fn);
    void apply_input(const std::string& label, GtkWidget* w);

    struct State {
        std::optional<std::vector<ScreenRect>> hit_rects;
        bool ignore_pointer = false;
        bool keep_above = false;
    };
    HostWindowHooks hooks_;
    std::thread::id main_;
    std::map<std::string, State> state_;  // main thread only
    bool standing_back_ = false;          // main thread only
    // Last: it ends first, before anything its queued work reaches.
    MainThreadQueue main_queue_;
};

// The page's view of a monitor: name, position and size, work area and
// scale factor, in physical pixels.
nlohmann::json monitor_json(const MonitorInfo& m);

}  // namespace tarnwick::gui
