#include "gui/host/global_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "gui/host/main_thread.h"

namespace tarnwick::gui {

namespace {

constexpr unsigned kChordMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Lock keys that must not hide the chord: Caps Lock and Num Lock.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

std::string label(const ShortcutChord& c) {
    std::string s;
    if (c.control) s += "Ctrl+";
    if (c.alt) s += "Alt+";
    if (c.shift) s += "Shift+";
    if (c.meta) s += "Super+";
    for (char ch : c.key) s += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    return s;
}

unsigned modifiers(const ShortcutChord& c) {
    return (c.shift ? ShiftMask : 0u) | (c.control ? ControlMask : 0u) | (c.alt ? Mod1Mask : 0u) |
           (c.meta ? Mod4Mask : 0u);
}

// How long a registration waits for the main thread.
constexpr std::chrono::seconds kMainThreadPatience{2};

// Runs `fn` on the main thread and waits for its answer, at most
// kMainThreadPatience: a main thread that no longer turns its loop (the
// shut-down joins the page commands' threads, one of which may be here)
// would otherwise hold both for ever, and a Ctrl-C just after the start
// never ended the program. When no main loop runs (start-up, before the
// loop), the caller may use the display itself.
template <class F>
Result<void> on_main(F fn) {
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_is_owner(ctx)) return fn();
    if (g_main_context_acquire(ctx)) {
        auto answer = fn();
        g_main_context_release(ctx);
        return answer;
    }
    auto task = std::make_shared<std::packaged_task<Result<void>()>>(std::move(fn));
    auto answer = task->get_future();
    run_on_main([task] { (*task)(); });
    if (answer.wait_for(kMainThreadPatience) != std::future_status::ready)
        return fail("the window system did not answer in time");
    return answer.get();
}

class X11Shortcuts : public GlobalShortcuts, public std::enable_shared_from_this<X11Shortcuts> {
public:
    Result<void> register_chord(const ShortcutChord& chord, std::function<void(bool)> on_event) override {
        return on_main([&]() -> Result<void> {
            auto* x = display();
            if (x == nullptr) return fail("global shortcuts need an X11 desktop session");
            const KeySym sym = XStringToKeysym(chord.key.c_str());
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
            if (code == 0) return fail(fmt::format("the key {} is not on this keyboard", chord.key));
            const unsigned mods = modifiers(chord);
            install_filter();
            GdkDisplay* gd = gdk_display_get_default();
            gdk_x11_display_error_trap_push(gd);
            for (unsigned extra : kLockVariants)
                XGrabKey(x, code, mods | extra, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
            if (gdk_x11_display_error_trap_pop(gd) != 0) {
                ungrab(x, code, mods);
                return fail(fmt::format("{} is already taken by another program", label(chord)));
            }
            MutexLock l(mu_);
            grabs_.push_back({code, mods, std::move(on_event)});
            return {};
        });
    }

    Result<void> unregister_chord(const ShortcutChord& chord) override {
        return on_main([&]() -> Result<void> {
            auto* x = display();
            if (x == nullptr) return fail("global shortcuts need an X11 desktop session");
            const KeySym sym = XStringToKeysym(chord.key.c_str());
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
            const unsigned mods = modifiers(chord);
            MutexLock l(mu_);
            std::erase_if(grabs_, [&](const Grab& g) { return g.code == code && g.mods == mods; });
            if (code != 0) ungrab(x, code, mods);
            return {};
        });
    }

private:
    struct Grab {
        KeyCode code;
        unsigned mods;
        std::function<void(bool)> on_event;
    };

    static Display* display() {
        GdkDisplay* gd = gdk_display_get_default();
        if (gd == nullptr || !GDK_IS_X11_DISPLAY(gd)) return nullptr;
        return GDK_DISPLAY_XDISPLAY(gd);
    }

    static void ungrab(Display* x, KeyCode code, unsigned mods) {
        GdkDisplay* gd = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gd);
        for (unsigned extra : kLockVariants) XUngrabKey(x, code, mods | extra, DefaultRootWindow(x));
        XSync(x, False);  // the server has done it before the next request of anyone
        gdk_x11_display_error_trap_pop_ignored(gd);
    }

    void install_filter() {
        if (filter_installed_) return;
        filter_installed_ = true;
        // The filter holds a reference: it is never removed, and the facility
        // lives as long as the program.
        keep_ = shared_from_this();
        gdk_window_add_filter(gdk_get_default_root_window(), &X11Shortcuts::filter, this);
    }

    static GdkFilterReturn filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11Shortcuts*>(data);
        auto* e = static_cast<XEvent*>(xev);
        if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const unsigned mods = e->xkey.state & kChordMods;
        std::vector<std::function<void(bool)>> hit;
        {
            MutexLock l(self->mu_);
            for (const auto& g : self->grabs_)
                if (g.code == e->xkey.keycode && g.mods == mods) hit.push_back(g.on_event);
        }
        if (hit.empty()) return GDK_FILTER_CONTINUE;
        for (auto& h : hit) h(e->type == KeyPress);
        return GDK_FILTER_REMOVE;
    }

    Mutex mu_;
    std::vector<Grab> grabs_ GUARDED_BY(mu_);
    bool filter_installed_ = false;
    std::shared_ptr<X11Shortcuts> keep_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts() { return std::make_shared<X11Shortcuts>(); }

}  // namespace tarnwick::gui
