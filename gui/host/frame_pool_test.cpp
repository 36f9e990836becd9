// The frames of a large window reach the X server through a pool of memory
// the program shares with it: however many frames follow one another with
// nothing else asked of the server, they take one block of it, not one each.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "gui/host/x11_window.h"
#include "testing/desktop_session.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;

// The resident kilobytes of this process's memory shared with the X server.
long shared_with_x_kb() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool shm = false;
    long kb = 0;
    while (std::getline(smaps, line)) {
        if (!line.empty() && line.find('-') < line.find(' ') && line.find(':') > line.find(' '))
            shm = line.find("/SYSV") != std::string::npos;
        else if (shm && line.rfind("Rss:", 0) == 0)
            kb += std::stol(line.substr(4));
    }
    return kb;
}

struct Picture {
    cairo_surface_t* image = nullptr;
    int frames = 0;
};

gboolean draw_picture(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* p = static_cast<Picture*>(data);
    // A picture drawn on the CPU, as a page's is: a new one each frame.
    unsigned char* px = cairo_image_surface_get_data(p->image);
    const int stride = cairo_image_surface_get_stride(p->image), h = cairo_image_surface_get_height(p->image);
    cairo_surface_flush(p->image);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < stride; ++x) px[y * stride + x] = static_cast<unsigned char>(x + y + p->frames * 37);
    cairo_surface_mark_dirty(p->image);
    cairo_set_source_surface(cr, p->image, 0, 0);
    cairo_paint(cr);
    ++p->frames;
    return TRUE;
}

TEST(FramePool, FramesOfALargeWindowOneAfterAnotherShareOneBlockOfThePool) {
    if (auto missing = testing::DesktopSession::missing_program()) GTEST_SKIP() << *missing << " is missing";
    testing::DesktopSession session(testing::DesktopSession::Options{.window_manager = false});
    session.enter();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    constexpr int kWidth = 1000, kHeight = 700;
    Picture picture;
    picture.image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    g_signal_connect(area, "draw", G_CALLBACK(draw_picture), &picture);
    x11::hand_frames_back_promptly(window);
    gtk_widget_show_all(window);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (picture.frames == 0 && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(picture.frames, 0) << "the window never drew";
    // Frames drawn one after another with nothing read from the server
    // between them, as a page's first frames come.
    GdkWindow* gw = gtk_widget_get_window(window);
    for (int i = 0; i < 6; ++i) {
        gdk_window_invalidate_rect(gw, nullptr, TRUE);
        gdk_window_process_updates(gw, TRUE);
    }
    EXPECT_GE(picture.frames, 7) << "the frames were not drawn at once";
    const long frame_kb = kWidth * kHeight * 4 / 1024;
    const long shared = shared_with_x_kb();
    EXPECT_GT(shared, frame_kb / 2) << "the frames did not go through the shared pool";
    EXPECT_LT(shared, frame_kb * 3 / 2) << "the frames took " << shared << " KB of the pool, frames of " << frame_kb
                                        << " KB each";
    gtk_widget_destroy(window);
    cairo_surface_destroy(picture.image);
}

}  // namespace
}  // namespace tarnwick::gui
