#include "gui/host/tray.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/log.h"

namespace tarnwick::gui {

namespace {
const auto& tray_log() {
    static const auto l = log::get("tarnwick_lib::tray");
    return l;
}

// A round mascot mark: an orange disc (grey while capture is paused) with
// two eyes, drawn at 32 x 32.
GdkPixbuf* draw_icon(bool paused) {
    const int n = 32;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar body[3] = {static_cast<guchar>(paused ? 0x8a : 0xe8), static_cast<guchar>(paused ? 0x8a : 0x71),
                            static_cast<guchar>(paused ? 0x8a : 0x2a)};
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            guchar* p = px + y * stride + x * 4;
            double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
            double d = std::sqrt(dx * dx + dy * dy);
            double alpha = std::clamp(n / 2.0 - 1.0 - d + 0.5, 0.0, 1.0);
            bool eye = (std::hypot(x + 0.5 - 11.5, y + 0.5 - 13.5) < 2.6) || (std::hypot(x + 0.5 - 20.5, y + 0.5 - 13.5) < 2.6);
            p[0] = eye ? 0x22 : body[0];
            p[1] = eye ? 0x22 : body[1];
            p[2] = eye ? 0x22 : body[2];
            p[3] = static_cast<guchar>(alpha * 255);
        }
    }
    return pb;
}

void on_activate(GtkMenuItem* item, gpointer user) {
    auto* tray = static_cast<Tray::OnItem*>(user);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarnwick-id"));
    if (id != nullptr && *tray) (*tray)(id);
}

}  // namespace

bool write_program_icons(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool ok = true;
    for (bool paused : {false, true}) {
        GdkPixbuf* pb = draw_icon(paused);
        auto path = std::filesystem::path(dir) / (paused ? "tarnwick-tray-paused.png" : "tarnwick-tray.png");
        GError* err = nullptr;
        if (!gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr)) {
            tray_log().warn("tray: could not write {}: {}", path.string(), err != nullptr ? err->message : "?");
            if (err != nullptr) g_error_free(err);
            ok = false;
        }
        if (!paused) gtk_window_set_default_icon(pb);
        g_object_unref(pb);
    }
    return ok;
}

Tray::Tray(const std::string& icon_dir, const std::vector<TrayItem>& items, OnItem on_item) : on_item_(std::move(on_item)) {
    indicator_ = app_indicator_new("tarnwick-tray", "tarnwick-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
    app_indicator_set_attention_icon_full(indicator_, "tarnwick-tray-paused", "Capture paused");
    app_indicator_set_title(indicator_, "Tarnwick");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    set_menu(items);
}

Tray::~Tray() {
    if (indicator_ != nullptr) g_object_unref(indicator_);
}

void Tray::set_menu(const std::vector<TrayItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.id.empty()) {
            g_object_set_data_full(G_OBJECT(w), "tarnwick-id", g_strdup(item.id.c_str()), g_free);
            gtk_widget_set_sensitive(w, item.enabled);
            g_signal_connect(w, "activate", G_CALLBACK(on_activate), &on_item_);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

void Tray::set_title(const std::string& title) { app_indicator_set_title(indicator_, title.c_str()); }

void Tray::set_capture_paused(bool paused) {
    // The icon itself changes too: some status-area hosts (xfce4-panel's)
    // keep drawing the attention icon once the item is back to active.
    app_indicator_set_icon_full(indicator_, paused ? "tarnwick-tray-paused" : "tarnwick-tray",
                                paused ? "Capture paused" : "Tarnwick");
    app_indicator_set_status(indicator_, paused ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, paused ? "Tarnwick \u2014 capture paused" : "Tarnwick");
    tray_log().info("tray: capture {}", paused ? "paused" : "running");
}

}  // namespace tarnwick::gui
