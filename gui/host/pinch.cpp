#include "gui/host/pinch.h"

#include <gtk/gtk.h>

#include <utility>

namespace tarnwick::gui {

MagnifyStep magnify_step(double last, double scale, double x, double y, int height) {
    return MagnifyStep{x, static_cast<double>(height) - y, last > 0 ? scale / last - 1.0 : 0.0};
}

namespace {

struct PinchState {
    std::function<void(const MagnifyStep&)> step;
    double last = 1.0;
};

void pinch_began(GtkGesture* gesture, GdkEventSequence*, gpointer user) {
    static_cast<PinchState*>(user)->last = 1.0;
    // The pinch is the page's: WebKit's own zoom of the whole page does not see it.
    gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_CLAIMED);
}

void pinch_scaled(GtkGestureZoom* zoom, gdouble scale, gpointer user) {
    auto* p = static_cast<PinchState*>(user);
    double x = 0;
    double y = 0;
    if (!gtk_gesture_get_bounding_box_center(GTK_GESTURE(zoom), &x, &y)) return;
    GtkWidget* view = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(zoom));
    const MagnifyStep s = magnify_step(p->last, scale, x, y, gtk_widget_get_allocated_height(view));
    p->last = scale;
    if (s.delta != 0 && p->step) p->step(s);
}

}  // namespace

void follow_pinches(GtkWidget* view, std::function<void(const MagnifyStep&)> step) {
    gtk_widget_add_events(view, GDK_TOUCHPAD_GESTURE_MASK);
    GtkGesture* zoom = gtk_gesture_zoom_new(view);
    // Seen before the view's own handlers, so that it can claim the pinch.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(zoom), GTK_PHASE_CAPTURE);
    auto* p = new PinchState{std::move(step)};
    g_object_set_data_full(G_OBJECT(zoom), "tarnwick-pinch", p, +[](gpointer d) { delete static_cast<PinchState*>(d); });
    g_signal_connect(zoom, "begin", G_CALLBACK(pinch_began), p);
    g_signal_connect(zoom, "scale-changed", G_CALLBACK(pinch_scaled), p);
    // The view holds the gesture for its life.
    g_object_set_data_full(G_OBJECT(view), "tarnwick-pinch-gesture", zoom, g_object_unref);
}

}  // namespace tarnwick::gui
