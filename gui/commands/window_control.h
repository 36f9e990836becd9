// The window operations of the running host, for the features that place,
// show and hide their own windows (overlays, panels, the onboarding frame)
// and move the keyboard between them and the program the user works in.
//
// Every operation may be called from any thread: the host runs it on its
// main thread and waits for the answer. An operation on a label that names
// no window fails with "no window labelled {label}" and changes nothing.
// Positions and sizes are in physical pixels of the screen unless `Units`
// says otherwise; a window's hit rectangles are in its own logical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

struct ScreenPoint {
    int x = 0, y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
    bool contains(ScreenPoint p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

// One monitor: its name (the output's, "" when the server gives none), its
// bounds and its work area (the bounds less the panels and docks that
// reserve space), in physical pixels, and its scale factor.
struct MonitorInfo {
    std::string name;
    ScreenRect bounds;
    ScreenRect work_area;
    int scale_factor = 1;
    bool operator==(const MonitorInfo&) const = default;
};

// A top-level window of the desktop (of this program or another one), by its
// X window id; 0 is no window.
using NativeWindow = std::uint64_t;

enum class Units { physical, logical };

class WindowControl {
public:
    virtual ~WindowControl() = default;

    virtual bool exists(const std::string& label) = 0;
    // Shows the window. With `activate` it also takes the keyboard focus;
    // without, it appears where the focus stays with the window that has it.
    virtual Result<void> show(const std::string& label, bool activate) = 0;
    virtual Result<void> hide(const std::string& label) = 0;
    // Kept above every normal window, also when another window is focused.
    virtual Result<void> set_keep_above(const std::string& label, bool above) = 0;
    // Puts a shown window above the other windows of its layer (for one kept
    // above: above the other kept-above windows too), leaving the keyboard
    // with the window that has it.
    virtual Result<void> raise(const std::string& label) = 0;
    // No entry in the taskbar or the window switcher.
    virtual Result<void> set_skip_taskbar(const std::string& label, bool skip) = 0;
    // Whether a click gives the window the keyboard; a window that is not
    // focusable still takes clicks, and take_keyboard_focus makes it
    // focusable again.
    virtual Result<void> set_focusable(const std::string& label, bool focusable) = 0;
    // Whether clicks on the window reach it at all: while it ignores the
    // pointer every click falls through to the window below.
    virtual Result<void> set_ignore_pointer(const std::string& label, bool ignore) = 0;
    // The window takes the pointer only inside these rectangles (its own
    // logical pixels); everywhere else clicks reach the window below. An
    // empty list lets every click through; nothing restores the whole window.
    virtual Result<void> set_hit_rects(const std::string& label, const std::optional<std::vector<ScreenRect>>& rects) = 0;
    virtual Result<void> set_position(const std::string& label, ScreenPoint at, Units units) = 0;
    virtual Result<void> set_size(const std::string& label, int width, int height, Units units) = 0;
    // Moves first and sizes second, in physical pixels.
    virtual Result<void> set_frame(const std::string& label, ScreenRect frame) = 0;
    // Where the window is on the screen and how large (its drawn area,
    // physical pixels); for a hidden window, where it will show.
    virtual Result<ScreenRect> frame(const std::string& label) = 0;
    virtual Result<int> scale_factor(const std::string& label) = 0;
    // The monitor that holds most of the window (the nearest when it lies on
    // none); nothing when the display has no monitor.
    virtual Result<std::optional<MonitorInfo>> current_monitor(const std::string& label) = 0;
    // The monitors, the primary one first.
    virtual std::vector<MonitorInfo> monitors() = 0;
    // The primary monitor (the first monitor when none is marked primary).
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    // The monitor whose bounds hold the point, or nothing.
    virtual std::optional<MonitorInfo> monitor_at(ScreenPoint p) = 0;
    // The pointer on the screen; nothing when it cannot be read.
    virtual std::optional<ScreenPoint> pointer() = 0;
    // The window in front (the one with the keyboard), of any program;
    // nothing when no window is active.
    virtual std::optional<NativeWindow> foreground() = 0;
    // The X window of a window of this program; nothing when it has none
    // yet (never shown nor realised) or the label names no window.
    virtual std::optional<NativeWindow> native(const std::string& label) = 0;
    // Whether the window belongs to this program.
    virtual bool is_own_window(NativeWindow w) = 0;
    // Gives the foreground to a window of another program: false for no
    // window, a window that is gone, or a window of this program, and when
    // the request could not be made.
    virtual bool force_foreground(NativeWindow w) = 0;
    // Brings a window of this program to the front with the keyboard focus;
    // nothing when it already has both.
    virtual Result<void> take_keyboard_focus(const std::string& label) = 0;
    // As take_keyboard_focus, for a window the user types into while it is
    // open (the edit pad): it keeps the keyboard until it is hidden or gives
    // it back, where the desktop would otherwise hand it on at the next
    // chance (an overlay surface of a Wayland compositor).
    virtual Result<void> hold_keyboard(const std::string& label) { return take_keyboard_focus(label); }
    // Gives the keyboard from a window of this program back to the window
    // the user had it in, where the program cannot bring that window to the
    // front itself (Wayland names no windows to it): the compositor's own
    // rule does, once this window no longer holds the keyboard.
    virtual Result<void> give_keyboard_back(const std::string&) { return {}; }
};

// A rectangle of `width` × `height` centred in `area`, kept inside it where
// it fits (a larger one starts at the area's top-left corner).
ScreenRect centred_in(const ScreenRect& area, int width, int height);
// `r` moved (not resized) so that it lies inside `area` as far as it fits.
ScreenRect kept_inside(const ScreenRect& r, const ScreenRect& area);

}  // namespace tarnwick::gui
