#include "gui/host/text_scale.h"

#include <gtk/gtk.h>

namespace tarnwick::gui {

double text_scale_of_xft_dpi(int xft_dpi) {
    if (xft_dpi <= 0) return 1.0;
    return xft_dpi / 1024.0 / 96.0;
}

double desktop_text_scale() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return 1.0;
    int dpi = 0;
    g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
    return text_scale_of_xft_dpi(dpi);
}

}  // namespace tarnwick::gui
