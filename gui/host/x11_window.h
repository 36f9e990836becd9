// The window operations of the host on this desktop: GDK for the program's
// own windows, and the window manager's protocol (EWMH) on X11 for what GDK
// does not say (the active window of another program, handing it the
// focus). Everything here runs on the GTK main thread. Xlib stays inside
// the .cpp file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/commands/window_control.h"

typedef struct _GtkWidget GtkWidget;

namespace tarnwick::gui::x11 {

// Whether a compositing manager draws the screen (a window can be
// see-through only then).
bool compositing();
// Prepares an unrealised window for drawing with an alpha channel: an RGBA
// visual and a background cleared to transparent on every frame, so no
// earlier frame stays under a see-through one. False, leaving the window
// opaque, when no compositing manager runs.
bool make_transparent(GtkWidget* window);

void set_keep_above(GtkWidget* window, bool above);

// On X11, ends each large frame of the window with a round trip to the X
// server. GTK hands a frame's pixels to the server from a pool of memory the
// two share, and the pool takes a block back only once it has heard that
// the server is done with it; a program that asks nothing of the server
// between two frames never says so, and its next frame takes a fresh block
// of the pool: each such frame of a full window kept another 3 MB of the
// pool resident for good. With the round trip one block serves every frame.
// Frames under 256 x 256 pixels pass without it. Nothing on Wayland.
void hand_frames_back_promptly(GtkWidget* window);
// Restacks a mapped window on top of its layer without focusing it: asked of
// the window manager as a pager asks (EWMH _NET_RESTACK_WINDOW), which
// neither activates the window nor holds the request back as focus
// stealing; raised directly when no window manager takes such requests.
void raise(GtkWidget* window);
void set_skip_taskbar(GtkWidget* window, bool skip);
void set_focusable(GtkWidget* window, bool focusable);
// Whether the program's windows are on a Wayland display, and whether its
// compositor places overlay surfaces (the layer shell: wlroots, KDE).
bool on_wayland();
bool layer_shell();
// Makes a window not yet shown an overlay surface of the layer shell: above
// the others, at a place the program sets, never tiled, never given the
// keyboard when shown; a click gives it the keyboard when `focusable`.
void make_overlay_surface(GtkWidget* window, bool focusable);
bool is_overlay_surface(GtkWidget* window);
// Shows the window; without `activate` the window manager is asked not to
// give it the focus (it appears behind nothing and takes no keyboard).
void show(GtkWidget* window, bool activate);
// The X input shape of the window: only these rectangles (logical pixels of
// the window) take the pointer; none when empty; the whole window when
// nothing is given.
void set_input_region(GtkWidget* window, const std::optional<std::vector<ScreenRect>>& rects);

// Without a compositing manager a window meant to be see-through is drawn
// opaque, and a window of the size of what it may show would stand as an
// opaque block over the user's work. Marked so, its drawn area follows its
// input shape: only the parts its page says it shows are drawn (an X
// bounding shape), the rest of the screen stays the other programs'.
void mark_shaped_when_opaque(GtkWidget* window);
bool shaped_when_opaque(GtkWidget* window);
// The X bounding shape of the window: only these rectangles (logical
// pixels of the window) are drawn; the whole window when nothing is given.
void set_drawn_region(GtkWidget* window, const std::optional<std::vector<ScreenRect>>& rects);

// The window's drawn area on the screen, physical pixels.
ScreenRect frame(GtkWidget* window);
void move(GtkWidget* window, ScreenPoint at);
void resize(GtkWidget* window, int width, int height);
int scale_factor(GtkWidget* window);

std::vector<MonitorInfo> monitors();
std::optional<MonitorInfo> primary_monitor();
// The primary monitor's work area in logical pixels (width, height).
std::optional<std::pair<int, int>> primary_work_area();
std::optional<MonitorInfo> monitor_at(ScreenPoint p);
std::optional<MonitorInfo> monitor_of(GtkWidget* window);
// The monitor the display names for a shown window: on Wayland the output
// the compositor said the surface entered once it drew there (nothing for
// an overlay surface not drawn since it was last mapped).
std::optional<MonitorInfo> shown_on(GtkWidget* window);
// Where the compositor says the user works (the focused output, logical
// pixels of the layout), for a desktop that tells it; nothing where none
// does. An overlay surface not yet shown goes on that output, and a page
// that asks its window's monitor before the first show is told that one.
void set_working_output(std::function<std::optional<ScreenRect>()> source);
// The monitor of that output; nothing where no desktop tells it or the
// session has one output.
std::optional<MonitorInfo> working_monitor_info();
std::optional<ScreenPoint> pointer();

// The active window (_NET_ACTIVE_WINDOW, or the input focus's top-level
// window without a window manager that keeps it).
std::optional<NativeWindow> active_window();
std::optional<NativeWindow> native(GtkWidget* window);
bool is_own_window(NativeWindow w);
// The process that owns a top-level window (_NET_WM_PID); nothing when the
// window does not say.
std::optional<std::int32_t> window_pid(NativeWindow w);
// The first visible top-level window of a process, in the window manager's
// client order (the server's stacking order without a window manager).
std::optional<NativeWindow> window_of_pid(std::int32_t pid);
bool force_foreground(NativeWindow w);
void take_keyboard_focus(GtkWidget* window);
// The keyboard for a window the user types into while it is open: an
// overlay surface holds it exclusively until it is hidden or gives it back
// (a compositor hands an overlay's keyboard on at the next chance
// otherwise, and the user's words went to the window under it).
void hold_keyboard(GtkWidget* window);
// The keyboard back to the window the user had it in, where the program
// cannot name that window to the compositor (Wayland): an overlay surface
// lets go of it, and a plain window of a Wayland session (GNOME's) is
// hidden, so that the compositor's own rule gives it to the window under
// it. Nothing on X11, where the program brings the user's window forward.
void give_keyboard_back(GtkWidget* window);
// The keyboard the X server was set up with (_XKB_RULES_NAMES on the root
// window): its model and its comma-separated layouts; nothing without an X
// display or the property. Any thread: it opens a connection of its own.
struct KeyboardNames {
    std::string model;
    std::string layouts;
};
std::optional<KeyboardNames> keyboard_names();

}  // namespace tarnwick::gui::x11
