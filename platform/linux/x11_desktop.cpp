#include "platform/linux/x11_desktop.h"

#include <X11/Xresource.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/proc.h"

namespace tarnwick::platform::linux_backend {

namespace {

Result<std::string> cut_to_buffer(std::string_view utf8, std::size_t buffer_units) {
    if (buffer_units == 0) return fail("a buffer of no units", std::string(errc::invalid_argument));
    std::u16string u = text::to_utf16(utf8);
    if (u.size() > buffer_units - 1) u.resize(buffer_units - 1);
    return text::from_utf16_lossy(u);
}

class X11Desktop final : public Desktop {
public:
    X11Desktop(std::shared_ptr<XConnection> x, AccessibleChildCount children)
        : x_(std::move(x)), children_(std::move(children)) {}

    Result<WindowHandle> foreground_window() override {
        MutexLock g(x_->mutex());
        if (x_->dead()) return fail("the X server went away", std::string(errc::session_ended));
        pump_locked();
        Display* d = x_->dpy();
        // A window manager that keeps the desktop properties names the
        // active window; without one, the input focus is the answer.
        if (!active_) {
            Active a;
            if (auto check = get_window(d, x_->root(), x_->atom("_NET_SUPPORTING_WM_CHECK")); check && *check != 0)
                a.window = get_window(d, x_->root(), x_->atom("_NET_ACTIVE_WINDOW"));
            active_ = a;
        }
        if (active_->window) {
            if (*active_->window == 0) return fail("no window is active", std::string(errc::no_foreground));
            return static_cast<WindowHandle>(*active_->window);
        }
        const ::Window focus = input_focus_locked();
        if (focus == x_none || focus == PointerRoot || focus == x_->root())
            return fail("no window has the input focus", std::string(errc::no_foreground));
        ::Window top = focus_top_level_locked(focus);
        if (top == 0) return fail("no window has the input focus", std::string(errc::no_foreground));
        return static_cast<WindowHandle>(top);
    }

    Result<std::string> window_title(WindowHandle w, std::size_t buffer_units) override {
        MutexLock g(x_->mutex());
        auto t = title_locked(w);
        if (!t) return std::unexpected(t.error());
        return cut_to_buffer(*t, buffer_units);
    }

    std::size_t window_title_length(WindowHandle w) override {
        MutexLock g(x_->mutex());
        auto t = title_locked(w);
        return t ? text::utf16_len(*t) : 0;
    }

    Result<std::string> window_class(WindowHandle w, std::size_t buffer_units) override {
        MutexLock g(x_->mutex());
        Known* k = known_locked(w);
        if (!k) return gone(w);
        if (!k->wm_class) {
            auto p = get_property(x_->dpy(), static_cast<::Window>(w), XA_WM_CLASS, XA_STRING);
            std::string cls;
            if (p && p->format == 8) {
                // Two NUL-ended strings: instance name, then class name.
                std::string all(p->bytes.begin(), p->bytes.end());
                auto nul = all.find('\0');
                cls = nul == std::string::npos ? all : all.substr(nul + 1);
                if (auto n2 = cls.find('\0'); n2 != std::string::npos) cls.resize(n2);
                cls = text::from_utf8_lossy(cls);
            }
            k->wm_class = std::move(cls);
        }
        return cut_to_buffer(*k->wm_class, buffer_units);
    }

    WindowHandle ancestor(WindowHandle w, AncestorKind kind) override {
        MutexLock g(x_->mutex());
        if (!known_locked(w)) return no_window;
        switch (kind) {
            case AncestorKind::parent: {
                ::Window p = parent_locked(static_cast<::Window>(w));
                return p == x_->root() ? no_window : p;
            }
            case AncestorKind::root: return top_level_locked(static_cast<::Window>(w));
            case AncestorKind::root_owner: {
                ::Window cur = top_level_locked(static_cast<::Window>(w));
                for (int i = 0; i < 16 && cur != 0; ++i) {
                    auto o = owner_locked(cur);
                    if (!o || *o == 0 || *o == cur) break;
                    cur = top_level_locked(*o);
                }
                return cur;
            }
        }
        return no_window;
    }

    WindowHandle owner(WindowHandle w) override {
        MutexLock g(x_->mutex());
        auto o = owner_locked(static_cast<::Window>(w));
        return o ? *o : no_window;
    }

    bool is_tool_window(WindowHandle w) override {
        MutexLock g(x_->mutex());
        if (!known_locked(w)) return false;
        auto types = get_property(x_->dpy(), static_cast<::Window>(w), x_->atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 16);
        if (!types || types->format != 32) return false;
        const long utility = static_cast<long>(x_->atom("_NET_WM_WINDOW_TYPE_UTILITY"));
        const long toolbar = static_cast<long>(x_->atom("_NET_WM_WINDOW_TYPE_TOOLBAR"));
        // The first type the window names is the one it means; the rest are
        // fallbacks for window managers that do not know it.
        return !types->longs.empty() && (types->longs.front() == utility || types->longs.front() == toolbar);
    }

    ProcessId window_process_id(WindowHandle w) override {
        MutexLock g(x_->mutex());
        Known* k = known_locked(w);
        if (!k) return 0;
        if (!k->pid) {
            auto pid = get_cardinal(x_->dpy(), static_cast<::Window>(w), x_->atom("_NET_WM_PID"));
            k->pid = pid && *pid > 0 ? static_cast<ProcessId>(*pid) : 0;
        }
        return *k->pid;
    }

    ThreadId window_thread_id(WindowHandle w) override {
        // X11 does not say which thread made a window; the main thread of
        // its process has the process's id.
        return window_process_id(w);
    }

    bool is_window(WindowHandle w) override {
        MutexLock g(x_->mutex());
        return known_locked(w) != nullptr;
    }

    bool is_window_visible(WindowHandle w) override {
        MutexLock g(x_->mutex());
        XWindowAttributes a{};
        if (!attributes_locked(static_cast<::Window>(w), a)) return false;
        return a.map_state == IsViewable;
    }

    Result<Rect> window_rect(WindowHandle w) override {
        MutexLock g(x_->mutex());
        XWindowAttributes a{};
        if (!attributes_locked(static_cast<::Window>(w), a)) return gone(w);
        int x = 0, y = 0;
        ::Window child = 0;
        {
            ErrorTrap trap(x_->dpy());
            XTranslateCoordinates(x_->dpy(), static_cast<::Window>(w), x_->root(), 0, 0, &x, &y, &child);
            if (trap.answered() != 0) return gone(w);
        }
        return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(a.width),
                    static_cast<double>(a.height)};
    }

    std::uint32_t window_dpi(WindowHandle w) override {
        MutexLock g(x_->mutex());
        if (!known_locked(w)) return 0;
        Display* d = x_->dpy();
        // The desktop's font resolution setting, where one is set.
        if (char* rm = XResourceManagerString(d)) {
            std::string all(rm);
            for (std::size_t pos = 0; pos < all.size();) {
                auto end = all.find('\n', pos);
                std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                if (line.starts_with("Xft.dpi:")) {
                    double v = std::atof(line.c_str() + 8);
                    if (v > 0) return static_cast<std::uint32_t>(v + 0.5);
                }
                if (end == std::string::npos) break;
                pos = end + 1;
            }
        }
        const int s = DefaultScreen(d);
        const int mm = DisplayWidthMM(d, s);
        if (mm <= 0) return 96;
        return static_cast<std::uint32_t>(DisplayWidth(d, s) * 25.4 / mm + 0.5);
    }

    Result<std::int32_t> accessible_child_count(WindowHandle w) override {
        {
            MutexLock g(x_->mutex());
            if (!known_locked(w)) return gone(w);
        }
        if (!children_) return fail("no accessibility tree", std::string(errc::unavailable));
        return children_(w);
    }

    std::vector<WindowHandle> top_level_windows() override {
        MutexLock g(x_->mutex());
        std::vector<WindowHandle> out;
        Display* d = x_->dpy();
        auto stack = get_property(d, x_->root(), x_->atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        if (stack && stack->format == 32) {
            // Bottom to top in the property; topmost first here.
            for (auto it = stack->longs.rbegin(); it != stack->longs.rend(); ++it)
                out.push_back(static_cast<WindowHandle>(static_cast<unsigned long>(*it)));
            return out;
        }
        ::Window root_ret = 0, parent = 0, *kids = nullptr;
        unsigned int n = 0;
        ErrorTrap trap(d);
        const bool listed = XQueryTree(d, x_->root(), &root_ret, &parent, &kids, &n);
        trap.answered();
        if (listed && kids) {
            for (unsigned int i = n; i > 0; --i) out.push_back(kids[i - 1]);
            XFree(kids);
        }
        return out;
    }

    std::vector<WindowHandle> child_windows(WindowHandle w) override {
        MutexLock g(x_->mutex());
        std::vector<WindowHandle> out;
        collect_locked(static_cast<::Window>(w), out, 0);
        return out;
    }

    Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units) override {
        return linux_backend::process_image_path(pid, buffer_units);
    }
    Result<ProcessId> parent_process_id(ProcessId pid) override { return linux_backend::parent_process_id(pid); }
    Result<std::uint64_t> process_start_time(ProcessId pid) override {
        return linux_backend::process_start_time(pid);
    }
    Result<std::vector<std::string>> process_arguments(ProcessId pid) override {
        return linux_backend::process_arguments(pid);
    }

private:
    static std::unexpected<Error> gone(WindowHandle w) {
        return fail("window " + std::to_string(w) + " does not exist", std::string(errc::element_gone));
    }

    bool attributes_locked(::Window w, XWindowAttributes& a) REQUIRES(x_->mutex()) {
        if (w == 0 || x_->dead()) return false;
        ErrorTrap trap(x_->dpy());
        const int ok = XGetWindowAttributes(x_->dpy(), w, &a);
        return trap.answered() == 0 && ok != 0;
    }

    Result<std::string> title_locked(WindowHandle w) REQUIRES(x_->mutex()) {
        Known* k = known_locked(w);
        if (!k) return gone(w);
        if (k->title) return *k->title;
        Display* d = x_->dpy();
        std::string out;
        auto p = get_property(d, static_cast<::Window>(w), x_->atom("_NET_WM_NAME"), x_->atom("UTF8_STRING"));
        if (p && p->format == 8) {
            out = std::string(p->bytes.begin(), p->bytes.end());
        } else {
            XTextProperty tp{};
            ErrorTrap trap(d);
            const bool named = XGetWMName(d, static_cast<::Window>(w), &tp);
            trap.answered();
            if (named && tp.value) {
                char** list = nullptr;
                int count = 0;
                if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= 0 && list && count > 0) out = list[0];
                if (list) XFreeStringList(list);
                XFree(tp.value);
            }
        }
        k->title = text::from_utf8_lossy(out);
        return *k->title;
    }

    // What the server told of a window since it was first asked about:
    // the capture reads the window in front several times a second, and
    // asking the server each time for properties that rarely change made
    // most of the daemon's wake-ups. The server reports every change of
    // them (and the window's end) as an event, which drops what is kept.
    struct Known {
        std::optional<std::string> title, wm_class;
        std::optional<ProcessId> pid;
    };
    struct Active {
        std::optional<::Window> window;  // none: no window manager names it
    };
    static constexpr std::size_t kMostKnown = 512;
    // Focus changes too: a watched window that is looked at again is
    // selected anew with this mask, which must not drop the kept focus's
    // watch.
    static constexpr long kWatchMask =
        PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask | FocusChangeMask;

    ::Window ask_input_focus_locked() REQUIRES(x_->mutex()) {
        Display* d = x_->dpy();
        ::Window focus = 0;
        int revert = 0;
        ErrorTrap trap(d);
        XGetInputFocus(d, &focus, &revert);
        trap.answered();
        return focus;
    }

    // The window holding the input focus. The capture asks for it three
    // times a round; each ask was a round trip, most of an idle desktop's
    // wake-ups. A focus window is kept, watched for focus changes, until
    // the server reports that the focus moved (to it, from it, to the root
    // or to the pointer's window) or the tree changed. The watch is set
    // before a second ask: the server answers in order, so when both asks
    // agree no later change can pass unreported.
    ::Window input_focus_locked() REQUIRES(x_->mutex()) {
        if (focus_) return *focus_;
        Display* d = x_->dpy();
        ::Window focus = ask_input_focus_locked();
        // The server sent what changed before it answered: those events
        // are taken in before a kept walk is trusted.
        pump_locked();
        if (focus == x_none || focus == PointerRoot || focus == x_->root()) return focus;
        {
            ErrorTrap trap(d);
            XSelectInput(d, focus, kWatchMask);
            trap.sync();
        }
        focus_moved_ = false;
        const ::Window again = ask_input_focus_locked();
        pump_locked();
        if (again == focus && !focus_moved_) focus_ = focus;
        return again;
    }

    // Takes the server's events in (without waiting for any) and drops
    // what they change.
    void pump_locked() REQUIRES(x_->mutex()) {
        Display* d = x_->dpy();
        if (!root_watched_) {
            // The root's children (window manager frames) coming, going and
            // moving under another parent change which window holds a focus.
            XSelectInput(d, x_->root(), PropertyChangeMask | SubstructureNotifyMask | FocusChangeMask);
            root_watched_ = true;
            active_.reset();
            focus_top_.clear();
            focus_.reset();
        }
        while (!x_->dead() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == DestroyNotify || ev.type == ReparentNotify || ev.type == CreateNotify ||
                ev.type == MapNotify || ev.type == UnmapNotify) {
                focus_top_.clear();
                focus_.reset();
                focus_moved_ = true;
            }
            if (ev.type == FocusIn || ev.type == FocusOut) {
                focus_.reset();
                focus_moved_ = true;
            }
            if (ev.type == DestroyNotify) {
                known_.erase(ev.xdestroywindow.window);
            } else if (ev.type == PropertyNotify) {
                const ::Window w = ev.xproperty.window;
                const Atom a = ev.xproperty.atom;
                if (a == x_->atom("WM_STATE")) focus_top_.clear();
                if (w == x_->root()) {
                    if (a == x_->atom("_NET_ACTIVE_WINDOW") || a == x_->atom("_NET_SUPPORTING_WM_CHECK"))
                        active_.reset();
                    continue;
                }
                auto it = known_.find(w);
                if (it == known_.end()) continue;
                if (a == x_->atom("_NET_WM_NAME") || a == XA_WM_NAME) it->second.title.reset();
                else if (a == XA_WM_CLASS) it->second.wm_class.reset();
                else if (a == x_->atom("_NET_WM_PID")) it->second.pid.reset();
            }
        }
    }

    // The window's record, once the server said it exists; nullptr when it
    // does not. A window first asked about is watched before it is looked
    // at, so no change after the look is missed.
    Known* known_locked(WindowHandle w) REQUIRES(x_->mutex()) {
        if (w == 0 || x_->dead()) return nullptr;
        pump_locked();
        const auto win = static_cast<::Window>(w);
        if (auto it = known_.find(win); it != known_.end()) return &it->second;
        Display* d = x_->dpy();
        XWindowAttributes a{};
        ErrorTrap trap(d);
        XSelectInput(d, win, kWatchMask);
        const int ok = XGetWindowAttributes(d, win, &a);
        if (trap.answered() != 0 || ok == 0) return nullptr;
        if (known_.size() >= kMostKnown) known_.clear();
        return &known_[win];
    }

    ::Window parent_locked(::Window w) REQUIRES(x_->mutex()) {
        ::Window root_ret = 0, parent = 0, *kids = nullptr;
        unsigned int n = 0;
        ErrorTrap trap(x_->dpy());
        const bool ok = XQueryTree(x_->dpy(), w, &root_ret, &parent, &kids, &n);
        if (kids) XFree(kids);
        return trap.answered() == 0 && ok ? parent : 0;
    }

    bool is_client_locked(::Window w) REQUIRES(x_->mutex()) {
        // Watched before it is looked at, while a focus's window is found:
        // the look is kept until the server tells of a change.
        // A program's own top-level window carries WM_STATE once a window
        // manager manages it; window managers wrap it in frames of their own.
        if (!watching_) return get_property(x_->dpy(), w, x_->atom("WM_STATE")).has_value();
        ErrorTrap trap(x_->dpy());
        XSelectInput(x_->dpy(), w, kWatchMask);
        const bool client = get_property(x_->dpy(), w, x_->atom("WM_STATE")).has_value();
        trap.answered();  // the property's answer came after any error of the watch
        return client;
    }

    // The top-level window holding the input focus's window. Without a
    // window manager that names the active window, the capture asks for it
    // several times a second; walking the tree each time was five round
    // trips to the server. The walk is kept until a window of the tree
    // comes, goes, moves under another parent or changes its WM_STATE.
    ::Window focus_top_level_locked(::Window focus) REQUIRES(x_->mutex()) {
        if (auto it = focus_top_.find(focus); it != focus_top_.end()) return it->second;
        watching_ = true;
        const ::Window top = top_level_locked(focus);
        watching_ = false;
        // Events of the watch that arrived during the walk say the walk may
        // be stale: it is not kept then.
        const bool changed = XPending(x_->dpy()) > 0;
        pump_locked();
        if (top != 0 && !changed) {
            if (focus_top_.size() >= 64) focus_top_.clear();
            focus_top_[focus] = top;
        }
        return top;
    }

    // The program's top-level window holding w: the client window below a
    // window manager's frame, or the child of the root.
    ::Window top_level_locked(::Window w) REQUIRES(x_->mutex()) {
        ::Window cur = w;
        for (int i = 0; i < 64 && cur != 0 && cur != x_->root(); ++i) {
            if (is_client_locked(cur)) return cur;
            ::Window p = parent_locked(cur);
            if (p == x_->root()) return find_client_below_locked(cur, 0);
            cur = p;
        }
        return 0;
    }

    ::Window find_client_below_locked(::Window w, int depth) REQUIRES(x_->mutex()) {
        if (is_client_locked(w) || depth > 4) return w;
        ::Window root_ret = 0, parent = 0, *kids = nullptr;
        unsigned int n = 0;
        ErrorTrap trap(x_->dpy());
        const bool listed = XQueryTree(x_->dpy(), w, &root_ret, &parent, &kids, &n);
        trap.answered();
        if (!listed || !kids) return w;
        ::Window found = 0;
        for (unsigned int i = 0; i < n && found == 0; ++i)
            if (is_client_locked(kids[i])) found = kids[i];
        XFree(kids);
        return found ? found : w;
    }

    std::optional<::Window> owner_locked(::Window w) REQUIRES(x_->mutex()) {
        if (w == 0) return std::nullopt;
        return get_window(x_->dpy(), w, XA_WM_TRANSIENT_FOR);
    }

    void collect_locked(::Window w, std::vector<WindowHandle>& out, int depth) REQUIRES(x_->mutex()) {
        if (depth > 32 || w == 0) return;
        ::Window root_ret = 0, parent = 0, *kids = nullptr;
        unsigned int n = 0;
        std::vector<::Window> list;
        {
            ErrorTrap trap(x_->dpy());
            const bool listed = XQueryTree(x_->dpy(), w, &root_ret, &parent, &kids, &n);
            trap.answered();
            if (listed && kids) {
                list.assign(kids, kids + n);
                XFree(kids);
            }
        }
        for (auto c : list) {
            out.push_back(c);
            collect_locked(c, out, depth + 1);
        }
    }

    std::shared_ptr<XConnection> x_;
    AccessibleChildCount children_;
    bool root_watched_ = false;
    std::optional<Active> active_;
    std::unordered_map<::Window, Known> known_;
    std::unordered_map<::Window, ::Window> focus_top_;
    // The input focus as last asked, while the server reports no change.
    std::optional<::Window> focus_;
    // An event that drops the kept focus came in since this was cleared.
    bool focus_moved_ = false;
    bool watching_ = false;
};

}  // namespace

std::shared_ptr<Desktop> make_x11_desktop(std::shared_ptr<XConnection> x, AccessibleChildCount children) {
    return std::make_shared<X11Desktop>(std::move(x), std::move(children));
}

}  // namespace tarnwick::platform::linux_backend
