#include "gui/glass/capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "core/text/snapshot_key.h"
#include "gui/glass/xcb_reply.h"
#include "platform/linux/proc.h"

namespace tarnwick::gui::glass {

namespace {

struct Rect {
    std::int64_t x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Rect intersect(Rect a, Rect b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

}  // namespace

std::string app_of_process(std::uint32_t pid) {
    if (pid == 0) return "";
    auto path = platform::linux_backend::process_image_path(static_cast<platform::ProcessId>(pid), 4096);
    if (!path) return "";
    auto slash = path->find_last_of('/');
    std::string_view last = slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
    return snapshot_key::app_name_from_exe(last);
}

struct DesktopCapture::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::uint16_t screen_w = 0, screen_h = 0;
    CaptureExclusion excluded;
    std::vector<std::uint32_t> own;
    std::uint32_t self_pid = 0;
    xcb_atom_t wm_state = 0, net_wm_pid = 0, net_wm_name = 0, utf8 = 0, rootpmap = 0, esetroot = 0;
    // The shared memory segment pixels are read into, when the server offers one.
    bool shm = false;
    xcb_shm_seg_t seg = 0;
    std::uint8_t* shm_addr = nullptr;
    std::size_t shm_size = 0;
    std::uint64_t* shm_reads = nullptr;

    ~Impl() { release_shm(); }

    void release_shm() {
        if (shm_addr) {
            if (c && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg);
            ::shmdt(shm_addr);
        }
        shm_addr = nullptr;
        shm_size = 0;
    }

    // A segment of at least `size` bytes; false when none can be had (the
    // socket is used from then on).
    bool ensure_shm(std::size_t size) {
        if (!shm) return false;
        if (shm_addr && shm_size >= size) return true;
        release_shm();
        int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return shm = false;
        void* addr = ::shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return shm = false;
        }
        seg = xcb_generate_id(c);
        xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
        // Marked for removal now: it goes away with the last detach.
        ::shmctl(id, IPC_RMID, nullptr);
        if (err) {
            std::free(err);
            ::shmdt(addr);
            return shm = false;
        }
        shm_addr = static_cast<std::uint8_t*>(addr);
        shm_size = size;
        return true;
    }

    // The pixels of `area` of a drawable, through shared memory or the socket.
    // The bytes stay valid until the next read; `holder` keeps a socket reply.
    const std::uint8_t* fetch(xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                              XcbReply<xcb_get_image_reply_t>& holder, std::string* error) {
        const std::size_t need = static_cast<std::size_t>(w) * h * 4;
        if (ensure_shm(need)) {
            xcb_generic_error_t* err = nullptr;
            XcbReply<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(
                c, xcb_shm_get_image(c, d, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), &err)};
            if (err || !r) {
                if (error) *error = fmt::format("X error {} reading pixels", err ? err->error_code : 0);
                std::free(err);
                return nullptr;
            }
            if (r->size < need) {
                if (error) *error = fmt::format("a window of depth {} is not stored as 32-bit pixels", r->depth);
                return nullptr;
            }
            if (shm_reads) ++*shm_reads;
            return shm_addr;
        }
        xcb_generic_error_t* err = nullptr;
        holder.p = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, w, h, ~0u), &err);
        if (err || !holder) {
            if (error) *error = fmt::format("X error {} reading pixels", err ? err->error_code : 0);
            std::free(err);
            return nullptr;
        }
        if (static_cast<std::size_t>(xcb_get_image_data_length(holder.p)) < need) {
            if (error) *error = fmt::format("a window of depth {} is not stored as 32-bit pixels", holder->depth);
            return nullptr;
        }
        return xcb_get_image_data(holder.p);
    }

    // Nothing of the desktop stays in the segment after a frame.
    void scrub() {
        if (shm_addr) std::memset(shm_addr, 0, shm_size);
    }

    xcb_atom_t atom(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        return r ? r->atom : 0;
    }

    // A property's bytes; empty when it is absent.
    std::string property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, bool* present = nullptr) {
        XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 4096), nullptr)};
        if (present) *present = r && r->type != XCB_ATOM_NONE;
        if (!r || r->type == XCB_ATOM_NONE) return {};
        int len = xcb_get_property_value_length(r.p);
        return std::string(static_cast<const char*>(xcb_get_property_value(r.p)), static_cast<std::size_t>(std::max(len, 0)));
    }

    bool has_wm_state(xcb_window_t w) {
        bool present = false;
        property(w, wm_state, XCB_ATOM_ANY, &present);
        return present;
    }

    // The client window inside a window manager's frame (or the window itself).
    xcb_window_t client_of(xcb_window_t w, int depth) {
        if (has_wm_state(w)) return w;
        if (depth == 0) return 0;
        XcbReply<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)};
        if (!t) return 0;
        xcb_window_t* kids = xcb_query_tree_children(t.p);
        for (int i = xcb_query_tree_children_length(t.p) - 1; i >= 0; --i)
            if (xcb_window_t found = client_of(kids[i], depth - 1)) return found;
        return 0;
    }

    std::uint32_t pid_of(xcb_window_t w) {
        std::string v = property(w, net_wm_pid, XCB_ATOM_CARDINAL);
        if (v.size() < 4) return 0;
        std::uint32_t pid = 0;
        std::memcpy(&pid, v.data(), 4);
        return pid;
    }

    std::string title_of(xcb_window_t w) {
        std::string t = property(w, net_wm_name, utf8);
        if (t.empty()) t = property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
        return t;
    }

    bool is_own(std::uint32_t w) const { return std::find(own.begin(), own.end(), w) != own.end(); }

    // Reads `area` (screen coordinates) of a drawable whose top-left lies at
    // `origin`, into dest; false when the server refuses.
    bool read_into(xcb_drawable_t d, Rect area, std::int64_t ox, std::int64_t oy, Rect cap, std::uint32_t width,
                   bool blend, Bytes& dest, std::string* error) {
        const std::size_t w = static_cast<std::size_t>(area.x1 - area.x0), h = static_cast<std::size_t>(area.y1 - area.y0);
        XcbReply<xcb_get_image_reply_t> holder;
        const std::uint8_t* src =
            fetch(d, static_cast<std::int16_t>(area.x0 - ox), static_cast<std::int16_t>(area.y0 - oy),
                  static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), holder, error);
        if (!src) return false;
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* s = src + y * w * 4;
            std::uint8_t* d8 = dest.data() + ((static_cast<std::size_t>(area.y0 - cap.y0) + y) * width +
                                              static_cast<std::size_t>(area.x0 - cap.x0)) * 4;
            if (!blend) {
                for (std::size_t x = 0; x < w; ++x) {
                    d8[x * 4] = s[x * 4];
                    d8[x * 4 + 1] = s[x * 4 + 1];
                    d8[x * 4 + 2] = s[x * 4 + 2];
                    d8[x * 4 + 3] = 255;
                }
            } else {
                // Windows with an alpha channel hold premultiplied colour.
                for (std::size_t x = 0; x < w; ++x) {
                    unsigned inv = 255u - s[x * 4 + 3];
                    for (int ch = 0; ch < 3; ++ch)
                        d8[x * 4 + ch] = static_cast<std::uint8_t>(
                            std::min(255u, s[x * 4 + ch] + (d8[x * 4 + ch] * inv + 127u) / 255u));
                    d8[x * 4 + 3] = 255;
                }
            }
        }
        return true;
    }
};

DesktopCapture::DesktopCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopCapture::~DesktopCapture() {
    if (impl_ && impl_->c && !xcb_connection_has_error(impl_->c)) {
        xcb_composite_unredirect_subwindows(impl_->c, impl_->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(impl_->c);
    }
}

Result<std::unique_ptr<DesktopCapture>> DesktopCapture::create(xcb_connection_t* conn, int screen,
                                                               CaptureExclusion excluded, bool shared_memory) {
    if (!conn || xcb_connection_has_error(conn)) return fail("the X connection is not usable", "unavailable");
    auto impl = std::make_unique<Impl>();
    impl->c = conn;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X server has no screen " + std::to_string(screen), "unavailable");
    impl->root = it.data->root;
    impl->screen_w = it.data->width_in_pixels;
    impl->screen_h = it.data->height_in_pixels;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_composite_id);
    if (!ext || !ext->present) return fail("the X server has no Composite extension", "unavailable");
    XcbReply<xcb_composite_query_version_reply_t> v{
        xcb_composite_query_version_reply(conn, xcb_composite_query_version(conn, 0, 4), nullptr)};
    if (!v || (v->major_version == 0 && v->minor_version < 2))
        return fail("the X server's Composite extension is older than 0.2", "unavailable");
    // Every top-level window keeps its contents off screen, so that covered
    // parts can be read; with a compositing manager running this changes
    // nothing.
    xcb_composite_redirect_subwindows(conn, impl->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    impl->excluded = std::move(excluded);
    impl->self_pid = static_cast<std::uint32_t>(::getpid());
    impl->wm_state = impl->atom("WM_STATE");
    impl->net_wm_pid = impl->atom("_NET_WM_PID");
    impl->net_wm_name = impl->atom("_NET_WM_NAME");
    impl->utf8 = impl->atom("UTF8_STRING");
    impl->rootpmap = impl->atom("_XROOTPMAP_ID");
    impl->esetroot = impl->atom("ESETROOT_PMAP_ID");
    if (shared_memory) {
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn, &xcb_shm_id);
        impl->shm = shm && shm->present;
    }
    std::unique_ptr<DesktopCapture> cap(new DesktopCapture(std::move(impl)));
    cap->impl_->shm_reads = &cap->stats_.shm_reads;
    return cap;
}

void DesktopCapture::add_own_window(std::uint32_t window) {
    if (!impl_->is_own(window)) impl_->own.push_back(window);
}

Result<void> DesktopCapture::capture(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                                     Bytes& dest) {
    Impl& m = *impl_;
    if (xcb_connection_has_error(m.c)) return fail("the X connection was lost", "unavailable");
    dest.assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (std::size_t i = 3; i < dest.size(); i += 4) dest[i] = 255;
    const Rect cap{left, top, static_cast<std::int64_t>(left) + width, static_cast<std::int64_t>(top) + height};
    const Rect screen{0, 0, m.screen_w, m.screen_h};
    ++stats_.frames;
    read_.clear();

    // The wallpaper, where the desktop publishes it.
    for (xcb_atom_t a : {m.rootpmap, m.esetroot}) {
        std::string v = m.property(m.root, a, XCB_ATOM_PIXMAP);
        if (v.size() < 4) continue;
        xcb_pixmap_t pm = 0;
        std::memcpy(&pm, v.data(), 4);
        Rect area = intersect(cap, screen);
        if (!area.empty() && m.read_into(pm, area, 0, 0, cap, width, false, dest, nullptr)) break;
    }

    XcbReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(m.c, xcb_query_tree(m.c, m.root), nullptr)};
    if (!tree) return fail("the X server did not list its windows", "unavailable");
    const xcb_window_t* kids = xcb_query_tree_children(tree.p);
    const int n = xcb_query_tree_children_length(tree.p);
    std::vector<xcb_get_window_attributes_cookie_t> attr_c(static_cast<std::size_t>(n));
    std::vector<xcb_get_geometry_cookie_t> geo_c(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        attr_c[static_cast<std::size_t>(i)] = xcb_get_window_attributes(m.c, kids[i]);
        geo_c[static_cast<std::size_t>(i)] = xcb_get_geometry(m.c, kids[i]);
    }
    for (int i = 0; i < n; ++i) {
        const xcb_window_t w = kids[i];
        XcbReply<xcb_get_window_attributes_reply_t> attrs{
            xcb_get_window_attributes_reply(m.c, attr_c[static_cast<std::size_t>(i)], nullptr)};
        XcbReply<xcb_get_geometry_reply_t> geo{xcb_get_geometry_reply(m.c, geo_c[static_cast<std::size_t>(i)], nullptr)};
        if (!attrs || !geo || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        const std::int64_t outer_w = geo->width + 2 * geo->border_width, outer_h = geo->height + 2 * geo->border_width;
        const Rect win{geo->x, geo->y, geo->x + outer_w, geo->y + outer_h};
        const Rect area = intersect(cap, win);
        if (area.empty()) continue;
        if (m.is_own(w)) {
            ++stats_.windows_own;
            continue;
        }
        xcb_window_t client = m.client_of(w, 2);
        WindowIdentity id;
        id.window = client ? client : w;
        id.pid = m.pid_of(id.window);
        if (!id.pid && client) id.pid = m.pid_of(w);
        if (id.pid == m.self_pid || m.is_own(id.window)) {
            ++stats_.windows_own;
            continue;
        }
        id.app = app_of_process(id.pid);
        id.title = m.title_of(id.window);
        if (m.excluded && m.excluded(id)) {
            ++stats_.windows_excluded;
            for (std::int64_t y = area.y0; y < area.y1; ++y) {
                std::uint8_t* d = dest.data() + ((static_cast<std::size_t>(y - cap.y0)) * width +
                                                 static_cast<std::size_t>(area.x0 - cap.x0)) * 4;
                for (std::int64_t x = area.x0; x < area.x1; ++x, d += 4) d[0] = d[1] = d[2] = WITHHELD_GREY, d[3] = 255;
            }
            continue;
        }
        xcb_pixmap_t pm = xcb_generate_id(m.c);
        xcb_generic_error_t* err = xcb_request_check(m.c, xcb_composite_name_window_pixmap_checked(m.c, w, pm));
        if (err) {
            stats_.last_error = fmt::format("window 0x{:x} has no pixmap (X error {})", w, err->error_code);
            std::free(err);
            continue;
        }
        std::string why;
        if (m.read_into(pm, area, win.x0, win.y0, cap, width, geo->depth == 32, dest, &why)) {
            ++stats_.windows_read;
            read_.push_back(w);
        }
        else
            stats_.last_error = fmt::format("window 0x{:x}: {}", w, why);
        xcb_free_pixmap(m.c, pm);
    }
    m.scrub();
    xcb_flush(m.c);
    return {};
}

}  // namespace tarnwick::gui::glass
