#include "gui/host/text_scale.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace tarnwick::gui {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// GNOME's factor; nothing where its settings are not installed. The settings
// object is kept: it follows later changes of the value by itself.
std::optional<double> gnome_text_factor() {
    static GSettings* settings = [] () -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (source == nullptr) return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (schema == nullptr) return nullptr;
        GSettings* s = nullptr;
        if (g_settings_schema_has_key(schema, "text-scaling-factor")) s = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_schema_unref(schema);
        return s;
    }();
    if (settings == nullptr) return std::nullopt;
    return g_settings_get_double(settings, "text-scaling-factor");
}

// The root window's resource database as it is now (Xlib's own copy is the
// one read when the display was opened).
std::optional<std::string> root_resources() {
    GdkDisplay* gd = gdk_display_get_default();
    if (gd == nullptr || !GDK_IS_X11_DISPLAY(gd)) return std::nullopt;
    Display* d = GDK_DISPLAY_XDISPLAY(gd);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format,
                           &n, &after, &data) == Success &&
        data != nullptr && format == 8)
        out = std::string(reinterpret_cast<char*>(data), n);
    if (data != nullptr) XFree(data);
    return out;
}

}  // namespace

std::optional<double> xft_dpi_in(std::string_view resources) {
    std::optional<double> found;
    while (!resources.empty()) {
        const auto end = resources.find('\n');
        std::string_view line = trimmed(resources.substr(0, end));
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "Xft.dpi") continue;
        const std::string value(trimmed(line.substr(colon + 1)));
        double v = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // The last entry wins, as in the resource database itself.
        if (ec == std::errc{} && p == value.data() + value.size() && std::isfinite(v) && v > 0) found = v;
        else found.reset();
    }
    return found;
}

double text_scale_from(std::optional<double> gnome_factor, std::optional<double> xft_dpi, int window_scale) {
    double f = 1.0;
    if (gnome_factor && std::isfinite(*gnome_factor) && *gnome_factor > 0 && *gnome_factor != 1.0)
        f = *gnome_factor;
    else if (xft_dpi)
        f = *xft_dpi / (96.0 * std::max(window_scale, 1));
    if (!std::isfinite(f)) return kLeastTextScale;
    return std::clamp(f, kLeastTextScale, kMostTextScale);
}

double desktop_text_scale(int window_scale) {
    const auto resources = root_resources();
    return text_scale_from(gnome_text_factor(), resources ? xft_dpi_in(*resources) : std::nullopt, window_scale);
}

}  // namespace tarnwick::gui
