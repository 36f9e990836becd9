#include "gui/glass/overlay.h"

#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "base/log.h"
#include "gui/glass/xcb_reply.h"
#include "gui/glass/material.h"
#include "gui/glass/renderer.h"

namespace tarnwick::gui::glass {

namespace {

log::Logger glass_log() { return log::get("tarnwick::glass"); }

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::uint32_t saturate_u32_round32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    double c = std::min(v, 4294967264.0);
    auto u = static_cast<std::uint64_t>(c);
    return static_cast<std::uint32_t>((u + 31) / 32 * 32);
}

using Digest = std::array<unsigned char, 32>;

Digest digest_of(const Bytes& b) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

// The X side of the overlay: its connection, its window and the pixmap the
// window shows.
struct OverlayWindow {
    xcb_connection_t* c = nullptr;
    int screen_no = 0;
    xcb_screen_t* screen = nullptr;
    xcb_window_t win = 0;
    xcb_colormap_t cmap = 0;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;
    std::uint32_t pw = 0, ph = 0;

    ~OverlayWindow() {
        if (!c) return;
        if (gc) xcb_free_gc(c, gc);
        if (pixmap) xcb_free_pixmap(c, pixmap);
        if (win) xcb_destroy_window(c, win);
        if (cmap) xcb_free_colormap(c, cmap);
        xcb_flush(c);
        xcb_disconnect(c);
    }

    xcb_atom_t atom(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        return r ? r->atom : 0;
    }

    Result<void> open(const std::string& display) {
        c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_no);
        if (!c || xcb_connection_has_error(c)) return fail("the X display could not be opened", "unavailable");
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return fail("the X display has no screen " + std::to_string(screen_no), "unavailable");
        screen = it.data;

        // Transparency needs a compositing manager.
        std::string cm = "_NET_WM_CM_S" + std::to_string(screen_no);
        XcbReply<xcb_get_selection_owner_reply_t> owner{
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(cm.c_str())), nullptr)};
        if (!owner || owner->owner == XCB_NONE)
            return fail("Aquarium glass needs a compositing manager, and none is running", "unavailable");

        xcb_visualid_t visual = 0;
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
            if (d.data->depth != 32) continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    visual = v.data->visual_id;
                    break;
                }
        }
        if (!visual) return fail("the X display offers no 32-bit visual for a see-through window", "unavailable");
        cmap = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, cmap, screen->root, visual);
        win = xcb_generate_id(c);
        const std::uint32_t values[] = {0, 0, 1, cmap};
        xcb_void_cookie_t ck = xcb_create_window_checked(
            c, 32, win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
        if (xcb_generic_error_t* e = xcb_request_check(c, ck)) {
            std::string msg = "the glass window could not be created (X error " + std::to_string(e->error_code) + ")";
            std::free(e);
            win = 0;
            return fail(msg, "unavailable");
        }
        // Clicks fall through: the window takes no input anywhere.
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, win, 0, 0, 0, nullptr);
        const char title[] = "Tarnwick glass material";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
        std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        gc = 0;
        xcb_flush(c);
        return {};
    }

    // The aquarium's state: gone (nullopt), or whether it is viewable.
    std::optional<bool> target_viewable(xcb_window_t target) {
        xcb_generic_error_t* err = nullptr;
        XcbReply<xcb_get_window_attributes_reply_t> a{
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target), &err)};
        if (err || !a) {
            std::free(err);
            return std::nullopt;
        }
        return a->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // The aquarium's top-level ancestor (the window manager's frame, or the
    // window itself), which the overlay is stacked under.
    xcb_window_t top_level_of(xcb_window_t w) {
        for (int depth = 0; depth < 16; ++depth) {
            XcbReply<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)};
            if (!t) return 0;
            if (t->parent == t->root || t->parent == XCB_NONE) return w;
            w = t->parent;
        }
        return 0;
    }

    void ensure_pixmap(std::uint32_t w, std::uint32_t h) {
        if (pixmap && pw == w && ph == h) return;
        if (gc) xcb_free_gc(c, gc);
        if (pixmap) xcb_free_pixmap(c, pixmap);
        pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, 32, pixmap, win, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, 0, nullptr);
        pw = w;
        ph = h;
    }

    Result<void> present(const Bytes& bgra, std::int32_t left, std::int32_t top, std::uint32_t w, std::uint32_t h,
                         xcb_window_t below, bool map) {
        if (w == 0 || h == 0 || w > 32767 || h > 32767) return fail("the glass frame is too large to show");
        ensure_pixmap(w, h);
        // Rows in chunks that fit the server's request size.
        const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
        const std::size_t row = static_cast<std::size_t>(w) * 4;
        const std::size_t rows_per = std::max<std::size_t>(1, max_bytes / row);
        for (std::size_t y = 0; y < h; y += rows_per) {
            std::size_t n = std::min<std::size_t>(rows_per, h - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0, 32,
                          static_cast<std::uint32_t>(n * row), bgra.data() + y * row);
        }
        xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXMAP, &pixmap);
        std::uint32_t vals[6] = {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), w, h, below,
                                 XCB_STACK_MODE_BELOW};
        std::uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
        if (below) mask |= XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE;
        xcb_configure_window(c, win, mask, vals);
        if (map) xcb_map_window(c, win);
        xcb_clear_area(c, 0, win, 0, 0, 0, 0);
        if (xcb_flush(c) <= 0 || xcb_connection_has_error(c)) return fail("the X connection was lost", "unavailable");
        return {};
    }

    void hide() {
        xcb_unmap_window(c, win);
        xcb_flush(c);
    }

};

// What tells the overlay that the desktop under the lens may have changed:
// damage to each window the last capture read (XDamage), and the root's
// children mapped, moved, restacked or gone and its properties (the
// wallpaper). Without the Damage extension it stays off and the overlay
// looks again on a timer.
struct DesktopChanges {
    xcb_connection_t* c = nullptr;
    bool on = false;
    std::uint8_t damage_event = 0;
    std::map<xcb_window_t, xcb_damage_damage_t> damages;
    std::vector<xcb_window_t> own;

    DesktopChanges(xcb_connection_t* conn, xcb_window_t root, std::vector<xcb_window_t> own_windows)
        : c(conn), own(std::move(own_windows)) {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
        if (!ext || !ext->present) return;
        XcbReply<xcb_damage_query_version_reply_t> v{
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)};
        if (!v) return;
        damage_event = ext->first_event;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
        on = true;
    }
    ~DesktopChanges() {
        if (xcb_connection_has_error(c)) return;
        for (auto& [w, d] : damages) xcb_damage_destroy(c, d);
        xcb_flush(c);
    }
    DesktopChanges(const DesktopChanges&) = delete;
    DesktopChanges& operator=(const DesktopChanges&) = delete;

    bool is_own(xcb_window_t w) const { return std::find(own.begin(), own.end(), w) != own.end(); }

    // Follows the windows the last capture read; true when one is new (its
    // changes since the capture went unheard).
    bool track(const std::vector<std::uint32_t>& windows) {
        if (!on) return false;
        bool added = false;
        for (auto it = damages.begin(); it != damages.end();) {
            if (std::find(windows.begin(), windows.end(), it->first) == windows.end()) {
                xcb_damage_destroy(c, it->second);
                it = damages.erase(it);
            } else {
                ++it;
            }
        }
        for (std::uint32_t w : windows) {
            if (damages.count(w)) continue;
            const xcb_damage_damage_t d = xcb_generate_id(c);
            xcb_damage_create(c, d, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            damages[w] = d;
            added = true;
        }
        return added;
    }

    // Reads whatever the server sent; true when the desktop may have changed.
    bool drain() {
        bool changed = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const std::uint8_t type = e->response_type & 0x7f;
            if (on && type == damage_event + XCB_DAMAGE_NOTIFY) {
                // Heard: the next change reports again.
                xcb_damage_subtract(c, reinterpret_cast<xcb_damage_notify_event_t*>(e)->damage, XCB_NONE, XCB_NONE);
                changed = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                changed |= !is_own(reinterpret_cast<xcb_configure_notify_event_t*>(e)->window);
            } else if (type == XCB_MAP_NOTIFY) {
                changed |= !is_own(reinterpret_cast<xcb_map_notify_event_t*>(e)->window);
            } else if (type == XCB_UNMAP_NOTIFY) {
                changed |= !is_own(reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window);
            } else if (type == XCB_DESTROY_NOTIFY || type == XCB_CIRCULATE_NOTIFY || type == XCB_REPARENT_NOTIFY ||
                       type == XCB_PROPERTY_NOTIFY) {
                changed = true;
            }
            std::free(e);
        }
        if (changed) xcb_flush(c);
        return changed;
    }
};

struct Previous {
    bool valid = false;
    std::array<float, 4> rect{};
    float scale = 0, opacity = 0;
    Digest pixels{};
};

}  // namespace

FrameGeometry frame_geometry(const LensAppearance& lens) {
    FrameGeometry g;
    const float s = lens.scale;
    g.margin = 12.0f * s;
    g.left = saturate_i32(std::floor(static_cast<double>(lens.rect[0]) - g.margin));
    g.top = saturate_i32(std::floor(static_cast<double>(lens.rect[1]) - g.margin));
    g.width = saturate_u32_round32(std::ceil(static_cast<double>(lens.rect[2]) * s + 2.0 * g.margin + 2.0));
    g.height = saturate_u32_round32(std::ceil(static_cast<double>(lens.rect[3]) * s + 2.0 * g.margin + 2.0));
    return g;
}

float capsule_mask(float px, float py, float cx, float cy, const LensAppearance& lens, float margin) {
    const float s = lens.scale;
    const float hw = lens.rect[2] * s / 2, hh = lens.rect[3] * s / 2;
    const float r = std::min(lens.rect[2], lens.rect[3]) * s / 2;
    const float qx = std::fabs(px + 0.5f - cx) - hw + r, qy = std::fabs(py + 0.5f - cy) - hh + r;
    const float d = std::min(std::max(qx, qy), 0.0f) +
                    std::sqrt(std::max(qx, 0.0f) * std::max(qx, 0.0f) + std::max(qy, 0.0f) * std::max(qy, 0.0f)) - r;
    return std::clamp((margin - d) / (3 * s), 0.0f, 1.0f) * lens.opacity;
}

double frame_wait_ms(FrameOutcome outcome, std::uint32_t idle_frames) {
    switch (outcome) {
    case FrameOutcome::moved: return 1000.0 / 60.0;
    case FrameOutcome::refreshed: return 1000.0 / 30.0;
    case FrameOutcome::unchanged: return idle_frames < 30 ? 1000.0 / 60.0 : idle_frames < 60 ? 50.0 : 125.0;
    case FrameOutcome::hidden: return -1;
    }
    return -1;
}

Result<void> run_glass_overlay(const GlassOverlayOptions& options, GlassOverlayShared& shared) {
    using clock = std::chrono::steady_clock;
    auto renderer = TW_TRY(GlassRenderer::create());
    if (renderer->software() && !std::getenv("GLASS_ALLOW_SOFTWARE"))
        return fail("Aquarium glass requires a hardware GL renderer (" + renderer->adapter().value("name", std::string()) +
                        " draws on the CPU)",
                    "unavailable");
    ReplayFn replay = [&](const MaterialInputs& in) { return replay_material(*renderer, in); };
    {
        // Compiles the programs and fills the caches before the window exists.
        Bytes warm(128 * 256 * 4, 0);
        for (std::size_t i = 3; i < warm.size(); i += 4) warm[i] = 255;
        MaterialRequest rq{128, 256, &warm, 64, 128, 32, 64, 1};
        TW_TRY(render_material(replay, rq));
    }
    if (std::getenv("GLASS_PROFILE")) renderer->install_profiler(std::make_unique<GpuProfiler>(true));
    GpuProfiler* prof = renderer->profiler();

    OverlayWindow ow;
    TW_TRY(ow.open(options.display));
    auto capture = TW_TRY(DesktopCapture::create(ow.c, ow.screen_no, options.excluded));
    capture->add_own_window(ow.win);
    if (options.aquarium_window) capture->add_own_window(options.aquarium_window);
    const xcb_window_t aquarium = options.aquarium_window;
    const xcb_window_t aquarium_top = aquarium ? ow.top_level_of(aquarium) : 0;
    if (aquarium_top) capture->add_own_window(aquarium_top);
    DesktopChanges changes(ow.c, ow.screen->root, {ow.win, aquarium, aquarium_top});

    shared.set_status({{"ready", true}, {"adapter", renderer->adapter()}});
    shared.phase.store(static_cast<std::uint8_t>(GlassPhase::running));
    auto last_status_at = clock::now();

    Previous previous;
    bool shown = false;
    std::uint64_t frames = 0, unchanged_skipped = 0;
    std::uint32_t idle_frames = 0;
    bool published = false;
    Bytes captured, output;

    for (;;) {
        if (shared.stop_requested.load()) break;
        std::optional<bool> viewable = aquarium ? ow.target_viewable(aquarium) : std::optional<bool>(true);
        if (!viewable) break;  // the aquarium window is gone
        const auto t0 = clock::now();
        (void)changes.drain();
        LensSnapshot snap = shared.lens();
        const LensAppearance& lens = snap.lens;
        const bool drawable = snap.visible && *viewable && lens.lens_present && lens.opacity > 0.005f;
        FrameOutcome outcome = FrameOutcome::hidden;
        bool new_windows = false;
        if (!drawable) {
            if (shown) ow.hide();
            shown = false;
            previous.valid = false;
        } else {
            CpuSpan frame_span(prof, "overlay_frame");
            const FrameGeometry g = frame_geometry(lens);
            {
                CpuSpan cap_span(prof, "overlay_capture");
                TW_TRY(capture->capture(g.left, g.top, g.width, g.height, captured));
            }
            new_windows = changes.track(capture->windows_read());
            const Digest dg = digest_of(captured);
            const bool same_geometry = previous.valid && previous.rect == lens.rect && previous.scale == lens.scale &&
                                       previous.opacity == lens.opacity;
            if (same_geometry && previous.pixels == dg) {
                ++unchanged_skipped;
                outcome = FrameOutcome::unchanged;
            } else {
                outcome = same_geometry ? FrameOutcome::refreshed : FrameOutcome::moved;
                previous = {true, lens.rect, lens.scale, lens.opacity, dg};
                // B, G, R, A as captured becomes R, G, B, A for the material.
                Bytes rgba(captured.size());
                for (std::size_t i = 0; i + 3 < captured.size(); i += 4) {
                    rgba[i] = captured[i + 2];
                    rgba[i + 1] = captured[i + 1];
                    rgba[i + 2] = captured[i];
                    rgba[i + 3] = 255;
                }
                const float s = lens.scale;
                const float cx = (lens.rect[0] - static_cast<float>(g.left)) + lens.rect[2] * s / 2;
                const float cy = (lens.rect[1] - static_cast<float>(g.top)) + lens.rect[3] * s / 2;
                MaterialRequest rq{g.width, g.height, &rgba, cx, cy, lens.rect[2], lens.rect[3], s};
                auto material = display_material(replay, rq, prof);
                std::fill(rgba.begin(), rgba.end(), 0);
                if (!material) return fail(material.error());
                output.assign(static_cast<std::size_t>(g.width) * g.height * 4, 0);
                const std::size_t count = std::min<std::size_t>(material->size() / 4, static_cast<std::size_t>(g.width) * g.height);
                for (std::size_t i = 0; i < count; ++i) {
                    const float m = capsule_mask(static_cast<float>(i % g.width), static_cast<float>(i / g.width), cx, cy,
                                                 lens, g.margin);
                    auto q = [&](float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
                    const std::uint8_t* src = material->data() + i * 4;
                    std::uint8_t* dst = output.data() + i * 4;
                    dst[0] = q(src[2] * m);
                    dst[1] = q(src[1] * m);
                    dst[2] = q(src[0] * m);
                    dst[3] = q(255.0f * m);
                }
                std::fill(material->begin(), material->end(), 0);
                CpuSpan present_span(prof, "overlay_present_call");
                auto shown_now = ow.present(output, g.left, g.top, g.width, g.height, aquarium_top, !shown);
                std::fill(output.begin(), output.end(), 0);
                if (!shown_now) return fail(shown_now.error());
                shown = true;
                ++frames;
            }
            // Nothing of the desktop stays here between frames.
            std::fill(captured.begin(), captured.end(), 0);
        }
        if (outcome == FrameOutcome::unchanged)
            idle_frames = idle_frames == std::numeric_limits<std::uint32_t>::max() ? idle_frames : idle_frames + 1;
        else
            idle_frames = 0;
        double wait = frame_wait_ms(outcome, idle_frames);
        // Where the server reports changes, an unchanged lens sleeps until
        // one comes (or the lens moves); a change heard while drawing, or a
        // window whose changes were not heard yet, asks for one more look.
        if (changes.on && outcome == FrameOutcome::unchanged) wait = new_windows ? 1000.0 / 30.0 : -1;
        if (changes.on && drawable && changes.drain()) wait = 1000.0 / 60.0;
        if (outcome != FrameOutcome::unchanged) published = false;

        if (clock::now() - last_status_at >= std::chrono::seconds(1) || (wait < 0 && !published)) {
            published = true;
            const CaptureStats& cs = capture->stats();
            nlohmann::json capture_doc = {
                {"requested", "composite"},
                {"composite_frames", cs.frames},
                {"windows_read", cs.windows_read},
                {"windows_excluded", cs.windows_excluded},
                {"windows_own", cs.windows_own},
                {"last_capture_error", cs.last_error ? nlohmann::json(*cs.last_error) : nlohmann::json(nullptr)}};
            shared.set_status({{"ready", true},
                               {"adapter", renderer->adapter()},
                               {"frames", frames},
                               {"unchanged_frames_skipped", unchanged_skipped},
                               {"capture", std::move(capture_doc)},
                               {"profile", prof ? prof->report() : nlohmann::json(nullptr)}});
            last_status_at = clock::now();
        }

        int timeout = -1;
        if (wait >= 0) {
            double spent = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            timeout = spent >= 1000.0 || spent > wait ? 0 : static_cast<int>(wait - spent);
        }
        pollfd fds[2] = {{shared.wake_fd(), POLLIN, 0}, {xcb_get_file_descriptor(ow.c), POLLIN, 0}};
        ::poll(fds, 2, timeout);
        shared.consume_wake();
        if (fds[1].revents & (POLLHUP | POLLERR)) return fail("the X connection was lost", "unavailable");
    }
    if (shown) ow.hide();
    return {};
}

Result<std::unique_ptr<GlassOverlay>> GlassOverlay::start(GlassOverlayOptions options,
                                                          std::function<void(const std::string&)> on_failure) {
    std::unique_ptr<GlassOverlay> o(new GlassOverlay());
    o->shared_ = TW_TRY(GlassOverlayShared::create());
    std::shared_ptr<GlassOverlayShared> shared = o->shared_;
    try {
        o->thread_ = std::thread([shared, options = std::move(options), on_failure = std::move(on_failure)] {
            // Named, so that its cost can be told apart from the program's.
            pthread_setname_np(pthread_self(), "glass-overlay");
            auto r = run_glass_overlay(options, *shared);
            if (r) return;
            std::string text = r.error().to_string();
            shared->set_status({{"ready", false}, {"error", text}});
            shared->phase.store(static_cast<std::uint8_t>(GlassPhase::failed));
            glass_log().warn("aquarium: lens glass stopped: {}", text);
            if (on_failure) on_failure(text);
        });
    } catch (const std::system_error& e) {
        return fail(std::string("the glass thread could not be started: ") + e.what());
    }
    return o;
}

void GlassOverlay::stop() {
    if (!thread_.joinable()) return;
    request_glass_stop(*shared_);
    thread_.join();
}

GlassOverlay::~GlassOverlay() { stop(); }

}  // namespace tarnwick::gui::glass
