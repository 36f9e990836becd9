#include "gui/host/gl_off.h"

#include <glib.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace tarnwick::gui {

namespace {

// GTK 3 reads GDK_GL when it opens the display; glvnd's EGL reads its vendor
// list once, at the first EGL call, so a list naming no file leaves the
// process without a driver for good.
constexpr const char* kGdkGl = "GDK_GL";
constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
// A path that can never name a file (/dev/null is not a folder).
constexpr const char* kNoVendor = "/dev/null/no-egl-vendor.json";

bool g_set_gdk_gl = false;
bool g_set_egl_vendors = false;

}  // namespace

bool gl_on_gpu(const std::string& dri_dir, const char* always_software) {
    if (always_software != nullptr && *always_software != '\0' && std::strcmp(always_software, "0") != 0 &&
        g_ascii_strcasecmp(always_software, "false") != 0)
        return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

bool gl_on_gpu() { return gl_on_gpu("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE")); }

void keep_gl_out_of_program() {
    if (g_getenv(kGdkGl) == nullptr) g_set_gdk_gl = g_setenv(kGdkGl, "disable", FALSE);
    // A user who named EGL vendors (or vendor folders) chose a driver on purpose.
    if (g_getenv(kEglVendors) == nullptr && g_getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr)
        g_set_egl_vendors = g_setenv(kEglVendors, kNoVendor, FALSE);
}

void restore_gl_environment() {
    if (g_set_gdk_gl) g_unsetenv(kGdkGl);
    if (g_set_egl_vendors) g_unsetenv(kEglVendors);
    g_set_gdk_gl = g_set_egl_vendors = false;
}

void wait_for_font_setup() {
    // Listing the default font map's families waits for Pango's fontconfig
    // start to end (and starts it, when no font map existed yet).
    PangoFontFamily** families = nullptr;
    int count = 0;
    pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &count);
    g_free(families);
}

PageProcessGlOff::PageProcessGlOff() {
    if (g_getenv(kGdkGl) == nullptr) set_ = g_setenv(kGdkGl, "disable", FALSE);
}

PageProcessGlOff::~PageProcessGlOff() {
    if (set_) g_unsetenv(kGdkGl);
}

}  // namespace tarnwick::gui
