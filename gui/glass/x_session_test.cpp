// The desktop capture and the overlay thread on a private X session
// (Xvfb, openbox, xcompmgr), with the GL material on Mesa's software
// renderer.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gui/glass/capture.h"
#include "gui/glass/material.h"
#include "gui/glass/overlay.h"
#include "gui/glass/reference.h"
#include "gui/glass/xcb_reply.h"
#include "testing/daemon_process.h"
#include "testing/desktop_session.h"
#include "testing/scoped_env.h"

namespace tarnwick::gui::glass {
namespace {

using namespace std::chrono_literals;

// Windows made by the test on a connection of its own: plain colours, or
// a pattern, placed exactly (no window manager involved).
struct TestWindows {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;

    explicit TestWindows(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~TestWindows() { xcb_disconnect(c); }

    xcb_window_t make(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb,
                      const char* title = nullptr, std::uint32_t pid = 0) {
        xcb_window_t win = xcb_generate_id(c);
        const std::uint32_t values[] = {rgb, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (title)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(std::strlen(title)), title);
        if (pid) {
            const char name[] = "_NET_WM_PID";
            XcbReply<xcb_intern_atom_reply_t> a{
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr)};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        xcb_map_window(c, win);
        sync();
        return win;
    }

    // Paints a pattern into a window through a pixmap set as its background.
    void paint(xcb_window_t win, std::uint16_t w, std::uint16_t h, const Bytes& bgrx) {
        xcb_pixmap_t pm = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pm, win, w, h);
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pm, 0, nullptr);
        for (std::uint16_t y = 0; y < h; y += 32) {
            std::uint16_t n = std::min<std::uint16_t>(32, static_cast<std::uint16_t>(h - y));
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, w, n, 0, static_cast<std::int16_t>(y), 0,
                          screen->root_depth, static_cast<std::uint32_t>(w) * n * 4,
                          bgrx.data() + static_cast<std::size_t>(y) * w * 4);
        }
        xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXMAP, &pm);
        xcb_clear_area(c, 0, win, 0, 0, 0, 0);
        xcb_free_gc(c, gc);
        xcb_free_pixmap(c, pm);
        sync();
    }

    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

class GlassSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = testing::DesktopSession::missing_program())
            GTEST_SKIP() << *missing << " is missing (scripts/setup installs it)";
        session_ = std::make_unique<testing::DesktopSession>();
        display_ = session_->env().at("DISPLAY");
    }
    std::unique_ptr<testing::DesktopSession> session_;
    std::string display_;
};

std::array<int, 4> pixel(const Bytes& bgra, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[2], p[1], p[0], p[3]};  // R, G, B, A
}

TEST_F(GlassSession, CaptureReadsOtherWindowsAndNeverOursOrExcludedOnes) {
    TestWindows tw(display_);
    tw.make(10, 10, 100, 100, 0xFF0000);                                                // another program's window
    tw.make(60, 60, 100, 100, 0x00FF00, "Private notes");                               // excluded by its title
    tw.make(30, 30, 40, 40, 0x0000FF, "ours", static_cast<std::uint32_t>(::getpid()));  // this process's
    xcb_window_t overlay = tw.make(200, 10, 50, 50, 0xFFFF00);                          // named as ours

    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "through shared memory" : "through the socket");
        int screen = 0;
        xcb_connection_t* c = xcb_connect(display_.c_str(), &screen);
        std::vector<WindowIdentity> seen;
        auto capture = DesktopCapture::create(
            c, screen,
            [&](const WindowIdentity& id) {
                seen.push_back(id);
                return id.title == "Private notes";
            },
            shm);
        ASSERT_TRUE(capture.has_value()) << capture.error().message();
        (*capture)->add_own_window(overlay);
        Bytes out;
        ASSERT_TRUE((*capture)->capture(0, 0, 260, 200, out).has_value());
        ASSERT_EQ(out.size(), 260u * 200 * 4);

        using P = std::array<int, 4>;
        struct Case {
            const char* what;
            std::uint32_t x, y;
            P want;
        } cases[] = {
            {"the other program's window", 20, 20, {255, 0, 0, 255}},
            {"under our own window: what lies below it", 40, 40, {255, 0, 0, 255}},
            {"the excluded window: withheld", 100, 100, {0x80, 0x80, 0x80, 255}},
            {"where the excluded window covers another", 65, 65, {0x80, 0x80, 0x80, 255}},
            {"under the window named as ours: the bare desktop", 220, 20, {0, 0, 0, 255}},
            {"no window", 5, 190, {0, 0, 0, 255}},
        };
        for (const auto& k : cases) EXPECT_EQ(pixel(out, 260, k.x, k.y), k.want) << k.what;
        EXPECT_EQ((*capture)->stats().windows_excluded, 1u);
        EXPECT_GE((*capture)->stats().windows_own, 2u);
        EXPECT_EQ((*capture)->stats().windows_read, 1u);
        // The rules saw the foreign windows only, with their titles.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].title, "Private notes");

        // A rectangle partly off the screen is black there.
        Bytes edge;
        ASSERT_TRUE((*capture)->capture(-20, -20, 64, 64, edge).has_value());
        EXPECT_EQ(pixel(edge, 64, 5, 5), (P{0, 0, 0, 255}));
        EXPECT_EQ(pixel(edge, 64, 40, 40), (P{255, 0, 0, 255}));
        if (shm)
            EXPECT_GT((*capture)->stats().shm_reads, 0u);
        else
            EXPECT_EQ((*capture)->stats().shm_reads, 0u);
        capture->reset();
        xcb_disconnect(c);
    }
}

TEST_F(GlassSession, OverlayShowsTheDesktopBehindTheLensThroughTheMaterial) {
    testing::ScopedEnv env;
    env.set("LIBGL_ALWAYS_SOFTWARE", "1");
    env.set("GLASS_ALLOW_SOFTWARE", "1");
    env.set("GLASS_SAMPLES", std::nullopt);
    session_->start({"/usr/bin/xcompmgr"});

    TestWindows tw(display_);
    // The desktop behind: a pattern whose every pixel tells its place.
    const std::uint16_t BW = 400, BH = 300;
    Bytes bg(static_cast<std::size_t>(BW) * BH * 4);
    for (std::uint32_t y = 0; y < BH; ++y)
        for (std::uint32_t x = 0; x < BW; ++x) {
            std::uint8_t* p = bg.data() + (static_cast<std::size_t>(y) * BW + x) * 4;
            p[0] = static_cast<std::uint8_t>(((x / 10 + y / 10) % 2) ? 200 : 40);
            p[1] = static_cast<std::uint8_t>(y * 255 / BH);
            p[2] = static_cast<std::uint8_t>(x * 255 / BW);
            p[3] = 0;
        }
    xcb_window_t desk = tw.make(0, 0, BW, BH, 0);
    tw.paint(desk, BW, BH, bg);
    // The aquarium: a window of this process right over the lens.
    xcb_window_t aquarium = tw.make(100, 80, 120, 120, 0xFF00FF, "aquarium", static_cast<std::uint32_t>(::getpid()));

    // Wait for the compositing manager to own its selection.
    for (int i = 0; i < 100; ++i) {
        XcbReply<xcb_intern_atom_reply_t> a{
            xcb_intern_atom_reply(tw.c, xcb_intern_atom(tw.c, 0, 13, "_NET_WM_CM_S0"), nullptr)};
        XcbReply<xcb_get_selection_owner_reply_t> o{
            xcb_get_selection_owner_reply(tw.c, xcb_get_selection_owner(tw.c, a->atom), nullptr)};
        if (o && o->owner) break;
        std::this_thread::sleep_for(50ms);
    }

    auto overlay = GlassOverlay::start({aquarium, display_, {}});
    ASSERT_TRUE(overlay.has_value()) << overlay.error().message();
    GlassOverlayShared& shared = (*overlay)->shared();
    const LensAppearance lens{true, {130.0f, 110.0f, 64.0f, 48.0f}, 1.0f, 1.0f};
    ASSERT_TRUE(set_glass_appearance(shared, lens).has_value());
    ASSERT_TRUE(set_glass_visible(shared, true).has_value());

    // The thread is ready and has drawn a frame (the status is written
    // about once a second).
    nlohmann::json status;
    for (int i = 0; i < 600; ++i) {
        status = shared.status();
        if (status.value("frames", 0) >= 1 || shared.current_phase() == GlassPhase::failed) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(shared.current_phase(), GlassPhase::failed) << status.dump();
    ASSERT_GE(status.value("frames", 0), 1) << status.dump();
    EXPECT_TRUE(status["ready"].get<bool>());

    // Find the overlay window and read what it shows.
    XcbReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(tw.c, xcb_query_tree(tw.c, tw.screen->root), nullptr)};
    xcb_window_t shown = 0;
    xcb_window_t* kids = xcb_query_tree_children(tree.p);
    int above_aquarium = -1, at = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i) {
        XcbReply<xcb_get_property_reply_t> name{xcb_get_property_reply(
            tw.c, xcb_get_property(tw.c, 0, kids[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr)};
        std::string title(static_cast<const char*>(xcb_get_property_value(name.p)),
                          static_cast<std::size_t>(xcb_get_property_value_length(name.p)));
        if (title == "Tarnwick glass material") shown = kids[i], at = i;
        if (kids[i] == aquarium) above_aquarium = i;
    }
    ASSERT_NE(shown, 0u);
    EXPECT_EQ(at + 1, above_aquarium) << "the glass sits right beneath the aquarium";

    const FrameGeometry g = frame_geometry(lens);
    XcbReply<xcb_get_geometry_reply_t> geo{xcb_get_geometry_reply(tw.c, xcb_get_geometry(tw.c, shown), nullptr)};
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->x, g.left);
    EXPECT_EQ(geo->y, g.top);
    ASSERT_EQ(geo->width, g.width);
    ASSERT_EQ(geo->height, g.height);
    xcb_pixmap_t pm = xcb_generate_id(tw.c);
    xcb_composite_name_window_pixmap(tw.c, shown, pm);
    XcbReply<xcb_get_image_reply_t> img{xcb_get_image_reply(
        tw.c, xcb_get_image(tw.c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, 0, 0, geo->width, geo->height, ~0u), nullptr)};
    ASSERT_TRUE(img);
    const std::uint8_t* got = xcb_get_image_data(img.p);

    // The same frame through the CPU reference: the desktop behind the
    // lens (the aquarium is ours and not seen), the material, the mask.
    Bytes rgba(static_cast<std::size_t>(g.width) * g.height * 4);
    for (std::uint32_t y = 0; y < g.height; ++y)
        for (std::uint32_t x = 0; x < g.width; ++x) {
            std::int64_t sx = g.left + x, sy = g.top + y;
            std::uint8_t* d = rgba.data() + (static_cast<std::size_t>(y) * g.width + x) * 4;
            d[3] = 255;
            if (sx < 0 || sy < 0 || sx >= BW || sy >= BH) continue;
            const std::uint8_t* s = bg.data() + (static_cast<std::size_t>(sy) * BW + sx) * 4;
            d[0] = s[2], d[1] = s[1], d[2] = s[0];
        }
    const float cx = (lens.rect[0] - g.left) + lens.rect[2] / 2, cy = (lens.rect[1] - g.top) + lens.rect[3] / 2;
    MaterialRequest rq{g.width, g.height, &rgba, cx, cy, lens.rect[2], lens.rect[3], 1.0f};
    auto want = display_material(reference_replay, rq);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    int worst = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(g.width) * g.height; ++i) {
        float m =
            capsule_mask(static_cast<float>(i % g.width), static_cast<float>(i / g.width), cx, cy, lens, g.margin);
        const std::uint8_t* w = want->data() + i * 4;
        int expect[4] = {static_cast<int>(std::lround(w[2] * m)), static_cast<int>(std::lround(w[1] * m)),
                         static_cast<int>(std::lround(w[0] * m)), static_cast<int>(std::lround(255 * m))};
        for (int ch = 0; ch < 4; ++ch) worst = std::max(worst, std::abs(expect[ch] - int(got[i * 4 + ch])));
    }
    // The same bound as the material's own comparison.
    EXPECT_LE(worst, 4);
    xcb_free_pixmap(tw.c, pm);

    // While nothing changes on the desktop the lens reads nothing; a change
    // of the window under it is heard and drawn.
    auto captures = [&] { return shared.status()["capture"].value("composite_frames", std::uint64_t{0}); };
    std::uint64_t settled = 0;
    ASSERT_TRUE(testing::eventually([&] {
        const auto a = captures();
        std::this_thread::sleep_for(300ms);
        settled = captures();
        return a == settled;
    }));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(captures(), settled) << "the lens looked at a desktop that did not change";
    const auto drawn = shared.status().value("frames", 0);
    for (std::size_t i = 0; i < bg.size(); i += 4) bg[i + 1] = static_cast<std::uint8_t>(255 - bg[i + 1]);
    tw.paint(desk, BW, BH, bg);
    tw.sync();
    EXPECT_TRUE(testing::eventually([&] { return shared.status().value("frames", 0) > drawn; }))
        << shared.status().dump();

    // Hidden: the window goes away; stopping joins the thread.
    ASSERT_TRUE(set_glass_visible(shared, false).has_value());
    bool unmapped = false;
    for (int i = 0; i < 100 && !unmapped; ++i) {
        XcbReply<xcb_get_window_attributes_reply_t> a{
            xcb_get_window_attributes_reply(tw.c, xcb_get_window_attributes(tw.c, shown), nullptr)};
        unmapped = a && a->map_state != XCB_MAP_STATE_VIEWABLE;
        if (!unmapped) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(unmapped);

    // The aquarium window goes away: the thread ends by itself at its next
    // wake-up, without an error, and takes its window with it.
    xcb_destroy_window(tw.c, aquarium);
    tw.sync();
    shared.signal_wake();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        xcb_generic_error_t* err = nullptr;
        XcbReply<xcb_get_window_attributes_reply_t> a{
            xcb_get_window_attributes_reply(tw.c, xcb_get_window_attributes(tw.c, shown), &err)};
        gone = err != nullptr;
        std::free(err);
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(shared.stop_requested.load());
    (*overlay)->stop();
    EXPECT_NE(shared.current_phase(), GlassPhase::failed);
}

}  // namespace
}  // namespace tarnwick::gui::glass

namespace tarnwick::gui::glass {
namespace {

TEST(GlassOverlayFailure, AFailedStartIsReportedOnceAndRefusesTheLens) {
    testing::ScopedEnv env;
    env.set("LIBGL_ALWAYS_SOFTWARE", "1");
    env.set("GLASS_ALLOW_SOFTWARE", "1");
    std::atomic<int> calls{0};
    std::string message;
    // No X server answers on this display.
    auto overlay = GlassOverlay::start({0x400001, ":4093", {}}, [&](const std::string& m) {
        message = m;
        ++calls;
    });
    ASSERT_TRUE(overlay.has_value());
    GlassOverlayShared& shared = (*overlay)->shared();
    for (int i = 0; i < 400 && shared.current_phase() != GlassPhase::failed; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(shared.current_phase(), GlassPhase::failed);
    (*overlay)->stop();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(message.find("X display"), std::string::npos) << message;
    EXPECT_EQ(shared.status(), nlohmann::json({{"ready", false}, {"error", message}}));
    auto r = set_glass_appearance(shared, {true, {0, 0, 64, 64}, 1, 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Native aquarium glass is unavailable");
}

}  // namespace
}  // namespace tarnwick::gui::glass
