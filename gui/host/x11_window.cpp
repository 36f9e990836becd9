#include "gui/host/x11_window.h"

#include "gui/host/layer_place.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gui::x11 {

namespace {

GdkDisplay* x11_display() {
    GdkDisplay* d = gdk_display_get_default();
    return d != nullptr && GDK_IS_X11_DISPLAY(d) ? d : nullptr;
}

// GDK's coordinates are logical; the screen's are these times the scale,
// which on X11 is the same for every monitor.
int display_scale() {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return 1;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return m != nullptr ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
}

// Set once at the start, on the main thread, like every call here.
std::function<std::optional<ScreenRect>()>& working_output_source() {
    static std::function<std::optional<ScreenRect>()> source;
    return source;
}

// The monitor of the output the user works on, where a desktop tells it
// and the session has more than one (with one, the compositor's own choice
// is that one).
GdkMonitor* working_monitor() {
    GdkDisplay* d = gdk_display_get_default();
    auto& source = working_output_source();
    if (d == nullptr || !source || gdk_display_get_n_monitors(d) < 2) return nullptr;
    const auto at = source();
    if (!at) return nullptr;
    // The layout's logical pixels, as GDK's monitor geometry is given.
    return gdk_display_get_monitor_at_point(d, at->x + at->width / 2, at->y + at->height / 2);
}

}  // namespace

void set_working_output(std::function<std::optional<ScreenRect>()> source) {
    working_output_source() = std::move(source);
}

std::optional<std::pair<int, int>> primary_work_area() {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m == nullptr) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    return std::make_pair(r.width, r.height);
}

namespace {

ScreenRect scaled(const GdkRectangle& r, int s) { return {r.x * s, r.y * s, r.width * s, r.height * s}; }

MonitorInfo info_of(GdkMonitor* m) {
    MonitorInfo out;
    const char* model = gdk_monitor_get_model(m);
    out.name = model != nullptr ? model : "";
    out.scale_factor = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    out.bounds = scaled(r, out.scale_factor);
    gdk_monitor_get_workarea(m, &r);
    out.work_area = scaled(r, out.scale_factor);
    return out;
}

// A window property holding one window id; nothing when it is missing.
std::optional<::Window> window_property(Display* xd, ::Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<::Window> out;
    gdk_x11_display_error_trap_push(gdk_x11_lookup_xdisplay(xd));
    if (XGetWindowProperty(xd, w, XInternAtom(xd, name, False), 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 32 && n == 1)
        out = *reinterpret_cast<::Window*>(data);
    if (data != nullptr) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_x11_lookup_xdisplay(xd));
    return out;
}

std::optional<long> cardinal_property(Display* xd, ::Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> out;
    gdk_x11_display_error_trap_push(gdk_x11_lookup_xdisplay(xd));
    if (XGetWindowProperty(xd, w, XInternAtom(xd, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 32 && n == 1)
        out = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_x11_lookup_xdisplay(xd));
    return out;
}

// The window by which a window manager that follows the desktop conventions
// names itself; nothing without one.
std::optional<::Window> window_manager_window(Display* xd) {
    auto check = window_property(xd, DefaultRootWindow(xd), "_NET_SUPPORTING_WM_CHECK");
    if (!check || *check == 0) return std::nullopt;
    return check;
}

bool window_manager_runs(Display* xd) { return window_manager_window(xd).has_value(); }

// Whether the window manager lists the hint among those it follows.
bool window_manager_supports(Display* xd, const char* hint) {
    const Atom wanted = XInternAtom(xd, hint, False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    gdk_x11_display_error_trap_push(gdk_x11_lookup_xdisplay(xd));
    if (XGetWindowProperty(xd, DefaultRootWindow(xd), XInternAtom(xd, "_NET_SUPPORTED", False), 0, 4096, False,
                           XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + n, wanted) != atoms + n;
    }
    if (data != nullptr) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_x11_lookup_xdisplay(xd));
    return found;
}

// The top-level window (a child of the root) that holds `w`.
::Window top_level(Display* xd, ::Window w) {
    const ::Window root = DefaultRootWindow(xd);
    for (int i = 0; i < 64 && w != 0 && w != root; ++i) {
        ::Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(xd, w, &r, &parent, &children, &n)) return 0;
        if (children != nullptr) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return 0;
}

gboolean clear_to_transparent(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;  // the page draws on top
}

}  // namespace

bool compositing() {
    GdkScreen* s = gdk_screen_get_default();
    return s != nullptr && gdk_screen_is_composited(s);
}

bool make_transparent(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba == nullptr || !gdk_screen_is_composited(screen)) return false;
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(clear_to_transparent), nullptr);
    return true;
}

void set_keep_above(GtkWidget* window, bool above) { gtk_window_set_keep_above(GTK_WINDOW(window), above); }

void raise(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || !gtk_widget_get_mapped(window)) return;
    GdkDisplay* d = x11_display();
    if (d == nullptr || !GDK_IS_X11_WINDOW(gdk)) {
        gdk_window_raise(gdk);
        return;
    }
    Display* xd = gdk_x11_display_get_xdisplay(d);
    if (!window_manager_runs(xd) || !window_manager_supports(xd, "_NET_RESTACK_WINDOW")) {
        // Without a window manager the raise itself restacks; one that does
        // not follow the hint decides on the raise as on any other.
        gdk_window_raise(gdk);
        return;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = gdk_x11_window_get_xid(gdk);
    e.xclient.message_type = XInternAtom(xd, "_NET_RESTACK_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;      // from a pager: the user's own arrangement
    e.xclient.data.l[1] = 0;      // no sibling: the top of its layer
    e.xclient.data.l[2] = Above;  // stack mode
    gdk_x11_display_error_trap_push(d);
    XSendEvent(xd, DefaultRootWindow(xd), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(xd);
    gdk_x11_display_error_trap_pop_ignored(d);
}

void set_skip_taskbar(GtkWidget* window, bool skip) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), skip);
}

namespace {

// Whether an overlay takes the keyboard when the user clicks into it.
constexpr const char* kClickFocus = "tarnwick-click-focus";
// Set on an overlay that holds the keyboard while it is shown (see
// hold_keyboard).
constexpr const char* kHoldsKeyboard = "tarnwick-holds-keyboard";

// An overlay rests with no keyboard at all: sway gives an overlay that takes
// the keyboard "on demand" the keyboard as soon as it maps or changes,
// taking it from the user's window. It asks for the keyboard when the user
// presses a button in it, and gives it up when the keyboard leaves it.
void overlay_pressed(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer) {
    GtkWidget* w = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
    if (w != nullptr && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kClickFocus)) != 0) take_keyboard_focus(w);
}

gboolean overlay_keyboard_left(GtkWidget* w, GdkEvent*, gpointer) {
    // A window that holds the keyboard keeps it while shown: the focus
    // leaving it for a moment (the compositor's own dialog, a new output)
    // gives it no reason to let go.
    if (gtk_layer_is_layer_window(GTK_WINDOW(w)) &&
        (g_object_get_data(G_OBJECT(w), kHoldsKeyboard) == nullptr || !gtk_widget_get_mapped(w)))
        gtk_layer_set_keyboard_mode(GTK_WINDOW(w), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    return FALSE;
}

// GTK 3 at times never draws a layer surface of a window holding a web
// view: the surface is configured and acknowledged, and no buffer is ever
// attached to it (seen under sway on a first map, and under KWin on a
// surface made for another output); the same window mapped once more draws
// at once. But a surface that has drawn has asked the compositor for its
// next frame, and a compositor may drop that request with the surface (KWin
// does, at times): GTK then waits for that frame, and the window's next
// surface is never drawn either. So a surface is mapped again only when it
// has not drawn a while after its map (then no frame of it can be pending),
// and again, a few times, until one draws.
constexpr const char* kDrawnSinceMap = "tarnwick-drawn-since-map";
constexpr const char* kDrawCheck = "tarnwick-draw-check";
constexpr const char* kRemaps = "tarnwick-remaps";
// Long enough for a busy main loop to draw a mapped window first, so that
// a surface that would draw is seldom made again (which is safe, only
// wasted); the check runs after any redraw already due (its priority).
constexpr guint kDrawWaitMs = 400;
constexpr int kMaxRemaps = 5;

void cancel_draw_check(GtkWidget* w) {
    if (const guint id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), kDrawCheck)); id != 0) {
        g_source_remove(id);
        g_object_set_data(G_OBJECT(w), kDrawCheck, nullptr);
    }
}

gboolean check_drawn(gpointer data) {
    auto* w = static_cast<GtkWidget*>(data);
    g_object_set_data(G_OBJECT(w), kDrawCheck, nullptr);
    const int remaps = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kRemaps));
    if (gtk_widget_get_mapped(w) && gtk_layer_is_layer_window(GTK_WINDOW(w)) &&
        g_object_get_data(G_OBJECT(w), kDrawnSinceMap) == nullptr && remaps < kMaxRemaps) {
        g_object_set_data(G_OBJECT(w), kRemaps, GINT_TO_POINTER(remaps + 1));
        GtkWindow* gw = GTK_WINDOW(w);
        const auto keyboard = gtk_layer_get_keyboard_mode(gw);
        gtk_widget_hide(w);
        gtk_widget_show(w);
        gtk_layer_set_keyboard_mode(gw, keyboard);
    }
    return G_SOURCE_REMOVE;
}

// Each map of a layer surface (the first, a remap for another output, a
// show after a hide) is a new surface: checked for a first draw.
void layer_surface_mapped(GtkWidget* w, gpointer) {
    if (!gtk_layer_is_layer_window(GTK_WINDOW(w))) return;
    g_object_set_data(G_OBJECT(w), kDrawnSinceMap, nullptr);
    cancel_draw_check(w);
    const guint id = g_timeout_add_full(GDK_PRIORITY_REDRAW + 10, kDrawWaitMs, check_drawn, g_object_ref(w),
                                        g_object_unref);
    g_object_set_data(G_OBJECT(w), kDrawCheck, GUINT_TO_POINTER(id));
}

void layer_surface_unmapped(GtkWidget* w, gpointer) { cancel_draw_check(w); }

gboolean layer_surface_drawn(GtkWidget* w, cairo_t*, gpointer) {
    if (g_object_get_data(G_OBJECT(w), kDrawnSinceMap) == nullptr) {
        g_object_set_data(G_OBJECT(w), kDrawnSinceMap, GINT_TO_POINTER(1));
        g_object_set_data(G_OBJECT(w), kRemaps, nullptr);
    }
    return FALSE;
}

void watch_overlay_clicks(GtkWidget* window) {
    // Seen before the page inside the window handles the press.
    GtkGesture* press = gtk_gesture_multi_press_new(window);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    g_signal_connect(press, "pressed", G_CALLBACK(overlay_pressed), nullptr);
    g_object_set_data_full(G_OBJECT(window), "tarnwick-click-gesture", press, g_object_unref);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(overlay_keyboard_left), nullptr);
    g_signal_connect(window, "unmap-event", G_CALLBACK(overlay_keyboard_left), nullptr);
    g_signal_connect_after(window, "map", G_CALLBACK(layer_surface_mapped), nullptr);
    g_signal_connect(window, "unmap", G_CALLBACK(layer_surface_unmapped), nullptr);
    g_signal_connect(window, "draw", G_CALLBACK(layer_surface_drawn), nullptr);
}

}  // namespace

void set_focusable(GtkWidget* window, bool focusable) {
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_accept_focus(gw, focusable);
    // A compositor of Wayland reads no such hint: an overlay surface takes
    // the keyboard only on a click into it (see above), and one that holds
    // it now keeps it unless it may not.
    if (gtk_layer_is_layer_window(gw)) {
        g_object_set_data(G_OBJECT(gw), kClickFocus, GINT_TO_POINTER(focusable ? 1 : 0));
        if (!focusable || !gtk_window_has_toplevel_focus(gw))
            gtk_layer_set_keyboard_mode(gw, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    }
}

namespace {

gboolean sync_after_large_frame(GtkWidget* w, cairo_t* cr, gpointer) {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    const int scale = gtk_widget_get_scale_factor(w);
    if ((x2 - x1) * (y2 - y1) * scale * scale < 256.0 * 256.0) return FALSE;
    // Everything of the frame is drawn (this runs after the window and its
    // children drew): what cairo still holds goes to the server now, and the
    // reply to the round trip tells cairo the server is done with it, before
    // GTK ends the frame and cairo looks whether the block is free.
    cairo_surface_flush(cairo_get_target(cr));
    XSync(gdk_x11_display_get_xdisplay(gtk_widget_get_display(w)), False);
    return FALSE;
}

}  // namespace

void hand_frames_back_promptly(GtkWidget* window) {
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) return;
    g_signal_connect_after(window, "draw", G_CALLBACK(sync_after_large_frame), nullptr);
}

bool on_wayland() {
    GdkDisplay* d = gdk_display_get_default();
    return d != nullptr && GDK_IS_WAYLAND_DISPLAY(d);
}

bool layer_shell() { return on_wayland() && gtk_layer_is_supported(); }

void make_overlay_surface(GtkWidget* window, bool focusable) {
    GtkWindow* gw = GTK_WINDOW(window);
    if (gtk_layer_is_layer_window(gw)) return;
    gtk_layer_init_for_window(gw);
    gtk_layer_set_namespace(gw, "tarnwick");
    gtk_layer_set_layer(gw, GTK_LAYER_SHELL_LAYER_OVERLAY);
    // Placed from the output's top left corner, as move() sets it.
    gtk_layer_set_anchor(gw, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(gw, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_exclusive_zone(gw, 0);
    watch_overlay_clicks(window);
    set_focusable(window, focusable);
}

bool is_overlay_surface(GtkWidget* window) { return gtk_layer_is_layer_window(GTK_WINDOW(window)); }

void show(GtkWidget* window, bool activate) {
    GtkWindow* gw = GTK_WINDOW(window);
    // An overlay surface goes on the output the user works on from its
    // first map (a later change of output remaps the surface), unless it
    // was already placed on one.
    if (gtk_layer_is_layer_window(gw) && !gtk_widget_get_mapped(window) && gtk_layer_get_monitor(gw) == nullptr)
        if (GdkMonitor* m = working_monitor()) gtk_layer_set_monitor(gw, m);
    // Read when the window is mapped: a user time of 0 tells the window
    // manager not to focus it.
    gtk_window_set_focus_on_map(gw, activate);
    gtk_widget_show(window);
    if (activate) take_keyboard_focus(window);
}

namespace {

// Sets one of a window's shapes (where it takes input, or where it is drawn)
// to the union of the rectangles; none clears it.
void set_shape(GtkWidget* window, const std::optional<std::vector<ScreenRect>>& rects,
               void (*combine)(GtkWidget*, cairo_region_t*)) {
    if (!rects) {
        combine(window, nullptr);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const auto& r : *rects) {
        if (r.width <= 0 || r.height <= 0) continue;
        cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
        cairo_region_union_rectangle(region, &c);
    }
    combine(window, region);
    cairo_region_destroy(region);
}

}  // namespace

void set_input_region(GtkWidget* window, const std::optional<std::vector<ScreenRect>>& rects) {
    set_shape(window, rects, gtk_widget_input_shape_combine_region);
}

void mark_shaped_when_opaque(GtkWidget* window) {
    g_object_set_data(G_OBJECT(window), "tarnwick-shaped-when-opaque", GINT_TO_POINTER(1));
}

bool shaped_when_opaque(GtkWidget* window) {
    return g_object_get_data(G_OBJECT(window), "tarnwick-shaped-when-opaque") != nullptr;
}

void set_drawn_region(GtkWidget* window, const std::optional<std::vector<ScreenRect>>& rects) {
    set_shape(window, rects, gtk_widget_shape_combine_region);
}

ScreenRect frame(GtkWidget* window) {
    GtkWindow* gw = GTK_WINDOW(window);
    const int s = scale_factor(window);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_size(gw, &w, &h);
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gtk_layer_is_layer_window(gw)) {
        // Where the program placed it (no Wayland client learns more): its
        // offset on its output, from that output's corner in the layout.
        ScreenPoint origin;
        // None set (a session of one output): its corner is the layout's.
        if (GdkMonitor* m = gtk_layer_get_monitor(gw)) {
            const auto info = info_of(m);
            origin = {info.bounds.x, info.bounds.y};
        }
        return {origin.x + gtk_layer_get_margin(gw, GTK_LAYER_SHELL_EDGE_LEFT) * s,
                origin.y + gtk_layer_get_margin(gw, GTK_LAYER_SHELL_EDGE_TOP) * s, w * s, h * s};
    } else if (gdk != nullptr && gtk_widget_get_mapped(window)) {
        gdk_window_get_origin(gdk, &x, &y);
    } else {
        gtk_window_get_position(gw, &x, &y);
    }
    return {x * s, y * s, w * s, h * s};
}

void move(GtkWidget* window, ScreenPoint at) {
    const int s = scale_factor(window);
    GtkWindow* gw = GTK_WINDOW(window);
    if (gtk_layer_is_layer_window(gw)) {
        // A layer surface is placed on one output: the one the point is on
        // (the user's window or field), at the point's offset there.
        std::vector<GdkMonitor*> outputs;
        std::vector<ScreenRect> bounds;
        if (GdkDisplay* d = gdk_display_get_default())
            for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
                if (GdkMonitor* m = gdk_display_get_monitor(d, i)) {
                    outputs.push_back(m);
                    bounds.push_back(info_of(m).bounds);
                }
        auto place = layer_place(at, bounds);
        if (!place) {
            gtk_layer_set_margin(gw, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, at.x / s));
            gtk_layer_set_margin(gw, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, at.y / s));
            return;
        }
        GdkMonitor* m = outputs[place->output];
        // A new output remaps the surface: only where there is a choice of
        // outputs, and only when it changes (with one output the compositor's
        // own choice is that one).
        // The new output's surface is checked for its first draw as every
        // map of a layer surface is (see layer_surface_mapped).
        if (outputs.size() > 1 && gtk_layer_get_monitor(gw) != m) gtk_layer_set_monitor(gw, m);
        const int ms = std::max(1, gdk_monitor_get_scale_factor(m));
        gtk_layer_set_margin(gw, GTK_LAYER_SHELL_EDGE_LEFT, place->offset.x / ms);
        gtk_layer_set_margin(gw, GTK_LAYER_SHELL_EDGE_TOP, place->offset.y / ms);
        return;
    }
    gtk_window_move(gw, at.x / s, at.y / s);
}

void resize(GtkWidget* window, int width, int height) {
    const int s = scale_factor(window);
    GtkWindow* gw = GTK_WINDOW(window);
    const int w = std::max(1, width / s), h = std::max(1, height / s);
    // A window the user may not resize keeps the size its code gives it.
    // A layer surface takes its size from its size request alone: a resize
    // of the window is not heard (the quib's pill and the nudge card stayed
    // in the window's first size, their text cut off at its top).
    if (!gtk_window_get_resizable(gw) || gtk_layer_is_layer_window(gw)) gtk_widget_set_size_request(window, w, h);
    gtk_window_resize(gw, w, h);
}

int scale_factor(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

std::vector<MonitorInfo> monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    if (primary != nullptr) out.push_back(info_of(primary));
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        if (m != primary) out.push_back(info_of(m));
    }
    return out;
}

std::optional<MonitorInfo> primary_monitor() {
    auto all = monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<MonitorInfo> monitor_at(ScreenPoint p) {
    for (auto& m : monitors())
        if (m.bounds.contains(p)) return m;
    return std::nullopt;
}

std::optional<MonitorInfo> working_monitor_info() {
    GdkMonitor* m = working_monitor();
    if (m == nullptr) return std::nullopt;
    return info_of(m);
}

std::optional<MonitorInfo> shown_on(GtkWidget* window) {
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (d == nullptr || gdk == nullptr || !gtk_widget_get_mapped(window)) return std::nullopt;
    // A layer surface not drawn since its map is on no output yet, and the
    // display would name one by the window's place, which Wayland gives as
    // the layout's corner.
    if (gtk_layer_is_layer_window(GTK_WINDOW(window)) && g_object_get_data(G_OBJECT(window), kDrawnSinceMap) == nullptr)
        return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gdk);
    if (m == nullptr) return std::nullopt;
    return info_of(m);
}

std::optional<MonitorInfo> monitor_of(GtkWidget* window) {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr || gdk_display_get_n_monitors(d) == 0) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkMonitor* m = nullptr;
    GtkWindow* gw = GTK_WINDOW(window);
    if (gtk_layer_is_layer_window(gw) && (m = gtk_layer_get_monitor(gw)) != nullptr) {
        // Placed on an output: the compositor shows it there (until it has
        // drawn, the display could name no other than the first).
    } else if (gdk != nullptr && gtk_widget_get_mapped(window)) {
        m = gdk_display_get_monitor_at_window(d, gdk);
    } else if (gtk_layer_is_layer_window(gw) && (m = working_monitor()) != nullptr) {
        // Not on screen yet: it will show where the user works.
    } else {
        // Not on screen yet: the monitor it will show on.
        auto f = frame(window);
        const int s = scale_factor(window);
        m = gdk_display_get_monitor_at_point(d, (f.x + f.width / 2) / s, (f.y + f.height / 2) / s);
    }
    if (m == nullptr) return std::nullopt;
    return info_of(m);
}

std::optional<ScreenPoint> pointer() {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* dev = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (dev == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(dev, nullptr, &x, &y);
    const int s = display_scale();
    return ScreenPoint{x * s, y * s};
}

std::optional<NativeWindow> active_window() {
    GdkDisplay* d = x11_display();
    if (d == nullptr) return std::nullopt;
    Display* xd = gdk_x11_display_get_xdisplay(d);
    if (auto wm = window_manager_window(xd)) {
        if (auto a = window_property(xd, DefaultRootWindow(xd), "_NET_ACTIVE_WINDOW")) {
            // Some window managers name their own hidden window while no
            // window has the focus.
            if (*a == 0 || *a == *wm) return std::nullopt;
            return static_cast<NativeWindow>(*a);
        }
    }
    ::Window focus = 0;
    int revert = 0;
    gdk_x11_display_error_trap_push(d);
    XGetInputFocus(xd, &focus, &revert);
    ::Window top = focus == 0 || focus == PointerRoot ? 0 : top_level(xd, focus);
    gdk_x11_display_error_trap_pop_ignored(d);
    if (top == 0) return std::nullopt;
    return static_cast<NativeWindow>(top);
}

std::optional<NativeWindow> native(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    return static_cast<NativeWindow>(gdk_x11_window_get_xid(gdk));
}

bool is_own_window(NativeWindow w) {
    GdkDisplay* d = x11_display();
    if (d == nullptr || w == 0) return false;
    // GDK also wraps windows of other programs it has met (as foreign ones).
    GdkWindow* known = gdk_x11_window_lookup_for_display(d, static_cast<::Window>(w));
    if (known != nullptr && gdk_window_get_window_type(known) != GDK_WINDOW_FOREIGN) return true;
    Display* xd = gdk_x11_display_get_xdisplay(d);
    auto pid = cardinal_property(xd, static_cast<::Window>(w), "_NET_WM_PID");
    return pid && *pid == static_cast<long>(::getpid());
}

std::optional<std::int32_t> window_pid(NativeWindow w) {
    GdkDisplay* d = x11_display();
    if (d == nullptr || w == 0) return std::nullopt;
    auto pid = cardinal_property(gdk_x11_display_get_xdisplay(d), static_cast<::Window>(w), "_NET_WM_PID");
    if (!pid) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

std::optional<NativeWindow> window_of_pid(std::int32_t pid) {
    GdkDisplay* d = x11_display();
    if (d == nullptr || pid <= 0) return std::nullopt;
    Display* xd = gdk_x11_display_get_xdisplay(d);
    std::vector<::Window> windows;
    gdk_x11_display_error_trap_push(d);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xd, DefaultRootWindow(xd), XInternAtom(xd, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32)
        windows.assign(reinterpret_cast<::Window*>(data), reinterpret_cast<::Window*>(data) + n);
    if (data != nullptr) XFree(data);
    if (windows.empty()) {
        ::Window r = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(xd, DefaultRootWindow(xd), &r, &parent, &children, &count) && children != nullptr)
            windows.assign(children, children + count);
        if (children != nullptr) XFree(children);
    }
    gdk_x11_display_error_trap_pop_ignored(d);
    for (::Window w : windows) {
        XWindowAttributes a{};
        gdk_x11_display_error_trap_push(d);
        const bool ok = XGetWindowAttributes(xd, w, &a) != 0;
        gdk_x11_display_error_trap_pop_ignored(d);
        if (!ok || a.map_state != IsViewable) continue;
        if (auto p = cardinal_property(xd, w, "_NET_WM_PID"); p && *p == pid) return static_cast<NativeWindow>(w);
    }
    return std::nullopt;
}

bool force_foreground(NativeWindow w) {
    GdkDisplay* d = x11_display();
    if (d == nullptr || w == 0 || is_own_window(w)) return false;
    Display* xd = gdk_x11_display_get_xdisplay(d);
    const ::Window target = static_cast<::Window>(w);
    gdk_x11_display_error_trap_push(d);
    XWindowAttributes a{};
    const bool alive = XGetWindowAttributes(xd, target, &a) != 0;
    if (gdk_x11_display_error_trap_pop(d) != 0 || !alive) return false;

    gdk_x11_display_error_trap_push(d);
    if (window_manager_runs(xd)) {
        // Asked as the user's own choice (source 2, as a pager asks), so the
        // window manager's focus-stealing prevention lets it through.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = XInternAtom(xd, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = static_cast<long>(gdk_x11_display_get_user_time(d));
        e.xclient.data.l[2] = static_cast<long>(active_window().value_or(0));
        XSendEvent(xd, DefaultRootWindow(xd), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
        XRaiseWindow(xd, target);
        XSetInputFocus(xd, target, RevertToParent, CurrentTime);
    }
    XFlush(xd);
    return gdk_x11_display_error_trap_pop(d) == 0;
}

namespace {

// Whether the X server sends typed keys into `window` now: its input focus
// is the window or one of its children (GTK focuses a child of its own).
// GTK's own belief lags behind: it learns of a focus moved elsewhere (by
// the window manager, by another window of this program) only when it
// reads that event, and a request made before then would be skipped.
bool x_focus_within(GtkWidget* window) {
    GdkDisplay* d = x11_display();
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (d == nullptr || gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return true;
    Display* xd = gdk_x11_display_get_xdisplay(d);
    const ::Window ours = gdk_x11_window_get_xid(gdk);
    ::Window focus = 0;
    int revert = 0;
    gdk_x11_display_error_trap_push(d);
    XGetInputFocus(xd, &focus, &revert);
    bool within = false;
    // A focused window is rarely more than a few levels under ours.
    for (int depth = 0; depth < 8 && focus != 0 && focus != PointerRoot; ++depth) {
        if (focus == ours) {
            within = true;
            break;
        }
        ::Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(xd, focus, &root, &parent, &kids, &n) == 0) break;
        if (kids != nullptr) XFree(kids);
        if (parent == root) break;
        focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(d);
    return within;
}

}  // namespace

void take_keyboard_focus(GtkWidget* window) {
    GtkWindow* gw = GTK_WINDOW(window);
    if (gtk_widget_get_mapped(window) && gtk_window_is_active(gw) && gtk_window_has_toplevel_focus(gw) &&
        x_focus_within(window))
        return;
    if (gtk_layer_is_layer_window(gw) && g_object_get_data(G_OBJECT(gw), kHoldsKeyboard) != nullptr) {
        gtk_layer_set_keyboard_mode(gw, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
        gtk_widget_show(window);
        return;
    }
    if (gtk_layer_is_layer_window(gw)) {
        // An overlay takes the keyboard only when the program asks for it
        // for the user (a pad opened to type in): held exclusively until the
        // compositor gave it, then on demand, so that a click elsewhere
        // takes it back.
        gtk_layer_set_keyboard_mode(gw, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
        gtk_widget_show(window);
        g_timeout_add(
            300,
            +[](gpointer w) -> gboolean {
                GtkWindow* win = GTK_WINDOW(w);
                // Kept on demand only while it holds the keyboard: one left
                // on demand would take it again at its next map. One made to
                // hold the keyboard since keeps it.
                if (gtk_layer_is_layer_window(win) && g_object_get_data(G_OBJECT(win), kHoldsKeyboard) == nullptr)
                    gtk_layer_set_keyboard_mode(win, gtk_widget_get_mapped(GTK_WIDGET(win)) &&
                                                             gtk_window_has_toplevel_focus(win)
                                                         ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                         : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
                g_object_unref(win);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window));
        return;
    }
    gtk_window_set_accept_focus(gw, TRUE);
    gtk_window_set_focus_on_map(gw, TRUE);
    gtk_widget_show(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // A fresh server time is later than any user action so far, so the
    // window manager does not hold the request back as focus stealing.
    guint32 now = gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(gw, now);
}

void hold_keyboard(GtkWidget* window) {
    GtkWindow* gw = GTK_WINDOW(window);
    if (!gtk_layer_is_layer_window(gw)) {
        take_keyboard_focus(window);
        return;
    }
    // Asked of the compositor whatever GTK believes: a surface that just let
    // go of the keyboard can still read as focused until the compositor's
    // word of it comes.
    g_object_set_data(G_OBJECT(gw), kHoldsKeyboard, GINT_TO_POINTER(1));
    gtk_layer_set_keyboard_mode(gw, GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
    gtk_widget_show(window);
}

void give_keyboard_back(GtkWidget* window) {
    GtkWindow* gw = GTK_WINDOW(window);
    if (gtk_layer_is_layer_window(gw)) {
        g_object_set_data(G_OBJECT(gw), kHoldsKeyboard, nullptr);
        gtk_layer_set_keyboard_mode(gw, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        // KWin gives the keyboard an overlay let go of to no window until
        // another is activated; an overlay that goes gives it back to the
        // active window. sway gives it back at once.
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        if (desktop != nullptr && std::string_view(desktop).find("KDE") != std::string_view::npos &&
            gtk_widget_get_visible(window))
            gtk_widget_hide(window);
    } else if (on_wayland() && gtk_widget_get_visible(window)) {
        gtk_widget_hide(window);
    }
}

std::optional<KeyboardNames> keyboard_names() {
    Display* xd = XOpenDisplay(nullptr);
    if (xd == nullptr) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<KeyboardNames> out;
    if (XGetWindowProperty(xd, DefaultRootWindow(xd), XInternAtom(xd, "_XKB_RULES_NAMES", False), 0, 1024, False,
                           XA_STRING, &type, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 8) {
        // rules, model, layouts, variants, options: NUL-separated.
        std::vector<std::string> parts(1);
        for (unsigned long i = 0; i < n; ++i) {
            if (data[i] == 0) parts.emplace_back();
            else parts.back() += static_cast<char>(data[i]);
        }
        parts.resize(std::max<std::size_t>(parts.size(), 3));
        out = KeyboardNames{parts[1], parts[2]};
    }
    if (data != nullptr) XFree(data);
    XCloseDisplay(xd);
    return out;
}

}  // namespace tarnwick::gui::x11
