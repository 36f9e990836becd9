// Plays the user on an X display for the Linux desktop tests:
//
//   tarnwick_xdo click X Y [BUTTON]   move there and click (1 left, 3 right)
//   tarnwick_xdo hold X Y MS          move there and hold the left button MS ms
//   tarnwick_xdo move X Y             move the pointer there
//   tarnwick_xdo press X Y            move there and press the left button
//                                     (it stays down after this exits)
//   tarnwick_xdo release              release the left button where it is
//   tarnwick_xdo drag X1 Y1 X2 Y2     press the left button at X1 Y1, move
//                                     to X2 Y2 in small steps, release there
//   tarnwick_xdo move-window TITLE X Y  ask the window manager to move the
//                                     window of that title to X Y
//   tarnwick_xdo activity SECONDS     nudge the pointer every 200 ms
//   tarnwick_xdo type TEXT SECONDS [MS] type TEXT over and over, a key every MS ms (200)
//   tarnwick_xdo activate TITLE       bring the window of that title to front
//                                     (a window whose title holds TITLE
//                                     when none has it exactly)
//   tarnwick_xdo wait-window TITLE S  wait up to S seconds for the window
//   tarnwick_xdo wait-wm S            wait up to S seconds for the window manager
//   tarnwick_xdo wait-cm S            wait up to S seconds for a compositing
//                                     manager (the owner of _NET_WM_CM_Sn)
//   tarnwick_xdo keys K1+K2+... [MS] [--held-under LIMIT]
//                                     press the keys (X keysym names) in
//                                     order, hold them MS ms (default 60),
//                                     release them in reverse order; with
//                                     --held-under, exit 3 when the server
//                                     stamped the first press and the last
//                                     release LIMIT ms or more apart
//   tarnwick_xdo taps KEY N HOLD GAP [--held-under H --gaps-under G]
//                                     tap the key N times, each held HOLD
//                                     ms, GAP ms between a release and the
//                                     next press (the X server times them,
//                                     serving no other client meanwhile);
//                                     with the limits, print the times
//                                     between the server's stamps ("held
//                                     150 gap 120 held 151") and exit 3
//                                     when it stamped a tap held H ms or
//                                     more, or a release and the next
//                                     press G ms or more apart
//   tarnwick_xdo copy TEXT [--hint]   own the clipboard with TEXT (and the
//                                     password-manager hint) until killed
//   tarnwick_xdo clipboard            print the clipboard's text
//   tarnwick_xdo window-rect TITLE W H  print "X Y" of a shown window of that
//                                     title and size (exit 1 when none)
//   tarnwick_xdo window-rects TITLE   print "X Y W H" of every shown window
//                                     of that title, one a line (exit 1
//                                     when none)
//   tarnwick_xdo stack                print the window manager's clients
//                                     bottom to top, one a line:
//                                     "viewable|hidden X Y W H TITLE"
//   tarnwick_xdo close TITLE W H      ask the window manager to close the
//                                     shown window of that title and size
//   tarnwick_xdo under X Y TITLE      move the pointer there; exit 0 when the
//                                     window the X server puts under it (the
//                                     one a click there reaches, input shapes
//                                     counted) is titled TITLE
//   tarnwick_xdo resource NAME VALUE  set NAME (Xft.dpi, say) to VALUE in the
//                                     root window's resource database, as a
//                                     desktop's settings do
//   tarnwick_xdo active               print the title of the active window
//                                     (exit 1 when none is active)
//   tarnwick_xdo wait-active TITLE S  wait up to S seconds for the window
//                                     manager to make a window of that
//                                     title the active one
//   tarnwick_xdo focus                print where typed keys go now: the X
//                                     server's input focus ("focus TITLE W H",
//                                     of its window or the nearest titled
//                                     one holding it; "focus none",
//                                     "focus pointer-root") and the window
//                                     manager's active window ("active
//                                     TITLE W H" or "active none")
//
// Exits 0 on success, 1 with a message on standard error otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"

namespace {

int die(const std::string& m) {
    std::fprintf(stderr, "tarnwick_xdo: %s\n", m.c_str());
    return 1;
}

// The window the window manager holds active (0: none).
Window active_window(Display* d) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", 0), 0, 1, 0, XA_WINDOW, &type,
                           &format, &n, &after, &data) == Success &&
        data && n == 1)
        w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
}

std::string title_of(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", 0), name = XInternAtom(d, "_NET_WM_NAME", 0);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, name, 0, 1024, 0, utf8, &type, &format, &n, &after, &data) == Success && data) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    // Programs that set only the old title property (xterm).
    char* old = nullptr;
    if (out.empty() && XFetchName(d, w, &old) && old) out = old;
    if (old) XFree(old);
    return out;
}

Window find_window(Display* d, const std::string& title) {
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST", 0);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, 0, XA_WINDOW, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
        auto* ws = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < n && !found; ++i)
            if (title_of(d, ws[i]) == title) found = ws[i];
        // A program that marks its title (gedit's "*" of an unsaved
        // change) is found by the part that stays.
        for (unsigned long i = 0; i < n && !found; ++i)
            if (title_of(d, ws[i]).find(title) != std::string::npos) found = ws[i];
    }
    if (data) XFree(data);
    return found;
}

// The server's own stamps of key presses and releases, as every client that
// listens for raw keys (the program's key feed) reads them.
class KeyStamps {
public:
    explicit KeyStamps(Display* d) : d_(d) {
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error) || XIQueryVersion(d, &major, &minor) != 0)
            return;
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
        XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(d, DefaultRootWindow(d), &em, 1);
        XSync(d, 0);
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // Milliseconds from the first press of `first` to the last release of
    // `last` among the events read so far (none when either is missing).
    std::optional<unsigned long> held(KeyCode first, KeyCode last) {
        std::optional<Time> down, up;
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(d_, &ev.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            if (ev.xcookie.evtype == XI_RawKeyPress && raw->detail == first && !down) down = raw->time;
            if (ev.xcookie.evtype == XI_RawKeyRelease && raw->detail == last) up = raw->time;
            XFreeEventData(d_, &ev.xcookie);
        }
        if (!down || !up) return std::nullopt;
        // Stamps are milliseconds that wrap at 32 bits.
        return static_cast<std::uint32_t>(*up - *down);
    }

    // Every press and release of `code` among the events read so far, in
    // the order the server made them: (true for a press, its stamp).
    std::vector<std::pair<bool, std::uint32_t>> of(KeyCode code) {
        std::vector<std::pair<bool, std::uint32_t>> out;
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type != GenericEvent || ev.xcookie.extension != opcode_ || !XGetEventData(d_, &ev.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            const bool press = ev.xcookie.evtype == XI_RawKeyPress;
            if ((press || ev.xcookie.evtype == XI_RawKeyRelease) && raw->detail == code)
                out.emplace_back(press, static_cast<std::uint32_t>(raw->time));
            XFreeEventData(d_, &ev.xcookie);
        }
        return out;
    }

private:
    Display* d_;
    int opcode_ = 0;
    bool ok_ = false;
};

// "TITLE W H" of `w` or of the nearest window holding it that has a title
// (GTK gives the focus to an untitled child of its toplevel).
std::string described(Display* d, Window w) {
    for (int depth = 0; w != 0 && depth < 16; ++depth) {
        if (auto t = title_of(d, w); !t.empty()) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, w, &a)) return t;
            return t + " " + std::to_string(a.width) + " " + std::to_string(a.height) +
                   (a.map_state == IsViewable ? "" : " unmapped");
        }
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &kids, &n)) break;
        if (kids) XFree(kids);
        if (parent == root) break;
        w = parent;
    }
    return "untitled";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return die("usage: click|activity|type|activate|wait-window|copy ...");
    const std::string cmd = argv[1];
    if (cmd == "copy") {
        if (argc < 3) return die("copy needs a text");
        auto cb = tarnwick::platform::linux_backend::make_x11_clipboard("");
        if (!cb) return die(cb.error().to_string());
        {
            auto s = (*cb)->open();
            if (!s) return die(s.error().to_string());
            (void)(*s)->empty();
            (void)(*s)->set_text(argv[2]);
            if (argc > 3 && std::string(argv[3]) == "--hint") {
                auto f = (*cb)->register_format(tarnwick::platform::exclude_from_monitor_format);
                (void)(*s)->set_data(f, "secret");
            }
        }
        std::printf("copied\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (cmd == "clipboard") {
        auto cb = tarnwick::platform::linux_backend::make_x11_clipboard("");
        if (!cb) return die(cb.error().to_string());
        auto s = (*cb)->open();
        if (!s) return die(s.error().to_string());
        auto text = (*s)->text();
        if (!text) return die(text.error().to_string());
        std::printf("%s", text->c_str());
        return 0;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return die("cannot open the display");
    if (cmd == "click" && argc >= 4) {
        const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
        const unsigned button = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XTestFakeButtonEvent(d, button, 1, CurrentTime);
        XTestFakeButtonEvent(d, button, 0, CurrentTime);
        XSync(d, 0);
    } else if (cmd == "move" && argc >= 4) {
        XTestFakeMotionEvent(d, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(d, 0);
    } else if (cmd == "press" && argc >= 4) {
        XTestFakeMotionEvent(d, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XTestFakeButtonEvent(d, 1, 1, CurrentTime);
        XSync(d, 0);
    } else if (cmd == "release") {
        XTestFakeButtonEvent(d, 1, 0, CurrentTime);
        XSync(d, 0);
    } else if (cmd == "drag" && argc >= 6) {
        const int x1 = std::atoi(argv[2]), y1 = std::atoi(argv[3]), x2 = std::atoi(argv[4]), y2 = std::atoi(argv[5]);
        XTestFakeMotionEvent(d, -1, x1, y1, CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        XTestFakeButtonEvent(d, 1, 1, CurrentTime);
        XSync(d, 0);
        constexpr int steps = 20;
        for (int i = 1; i <= steps; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            XTestFakeMotionEvent(d, -1, x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps, CurrentTime);
            XSync(d, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        XTestFakeButtonEvent(d, 1, 0, CurrentTime);
        XSync(d, 0);
    } else if (cmd == "move-window" && argc >= 5) {
        Window w = find_window(d, argv[2]);
        if (!w) return die(std::string("no window titled ") + argv[2]);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", 0);
        ev.xclient.format = 32;
        // Gravity from the window, x and y given, from a pager.
        ev.xclient.data.l[0] = (1 << 8) | (1 << 9) | (2 << 12);
        ev.xclient.data.l[1] = std::atoi(argv[3]);
        ev.xclient.data.l[2] = std::atoi(argv[4]);
        XSendEvent(d, DefaultRootWindow(d), 0, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XSync(d, 0);
    } else if (cmd == "hold" && argc >= 5) {
        XTestFakeMotionEvent(d, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        XTestFakeButtonEvent(d, 1, 1, CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
        XTestFakeButtonEvent(d, 1, 0, CurrentTime);
        XSync(d, 0);
    } else if (cmd == "activity" && argc >= 3) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        int k = 0;
        while (std::chrono::steady_clock::now() < until) {
            XTestFakeRelativeMotionEvent(d, (k++ % 2) ? 1 : -1, 0, CurrentTime);
            XSync(d, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } else if (cmd == "type" && argc >= 4) {
        // Types the text again and again, five keys a second, for the given
        // seconds, into whatever has the keyboard focus (lower-case letters
        // and spaces).
        const std::string text = argv[2];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
        const int pause_ms = argc >= 5 ? std::max(1, std::atoi(argv[4])) : 200;
        for (std::size_t k = 0; std::chrono::steady_clock::now() < until; ++k) {
            const char c = text[k % text.size()];
            const KeySym sym = c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str());
            const KeyCode code = XKeysymToKeycode(d, sym);
            if (code) {
                XTestFakeKeyEvent(d, code, 1, CurrentTime);
                XTestFakeKeyEvent(d, code, 0, CurrentTime);
                XSync(d, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    } else if (cmd == "keys" && argc >= 3) {
        std::vector<KeyCode> codes;
        const std::string spec = argv[2];
        for (std::size_t start = 0; start <= spec.size();) {
            auto plus = spec.find('+', start);
            const std::string name = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            const KeySym sym = XStringToKeysym(name.c_str());
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
            if (!code) return die("no key named " + name);
            codes.push_back(code);
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        const int hold = argc > 3 ? std::atoi(argv[3]) : 60;
        if (hold < 0) return die("keys: MS must be 0 or more");
        std::optional<long> held_under;
        if (argc > 5 && std::string(argv[4]) == "--held-under") held_under = std::atol(argv[5]);
        if (held_under && *held_under <= hold) return die("keys: LIMIT must be more than MS");
        std::optional<KeyStamps> stamps;
        if (held_under) {
            stamps.emplace(d);
            if (!stamps->ok()) return die("keys: the server does not tell raw keys (XInput 2.1 or later)");
        }
        // Timed by the X server, as `taps` is: a press every 10 ms, the
        // releases HOLD ms after the last press's 10 ms. Timed here, a stall
        // of this process stretched a 250 ms tap of the rewrite key past the
        // 500 ms of a hold (once in 40 stall-rig runs of the acceptance tests).
        // A short press (a tap of the rewrite key, a chord) is made with the
        // server held for this connection alone, as `taps` is, so that no
        // other client holding the server stretches it into a hold; a long
        // hold leaves the server to the others, whose answers to the hold
        // come while it lasts.
        const bool held_alone = hold <= 300;
        if (held_alone) XGrabServer(d);
        for (std::size_t i = 0; i < codes.size(); ++i)
            XTestFakeKeyEvent(d, codes[i], 1, i == 0 ? CurrentTime : 10);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            XTestFakeKeyEvent(d, *it, 0, it == codes.rbegin() ? static_cast<unsigned long>(10 + hold) : CurrentTime);
        XSync(d, 0);
        if (held_alone) {
            XUngrabServer(d);
            XSync(d, 0);
        }
        // The server made each event once its delay had passed by its own
        // clock; a server that got no CPU meanwhile (two busy cores) made
        // the release late and stamped it so, and a listener rightly reads
        // what the stamps say. The caller learns of it, since no user's tap
        // is stretched this way: their keys are stamped as they come.
        if (stamps) {
            const auto held = stamps->held(codes.front(), codes.front());
            if (!held) return die("keys: the server's stamps of the keys did not come back");
            if (static_cast<long>(*held) >= *held_under) {
                std::fprintf(stderr, "tarnwick_xdo: keys: the server stamped them held %lu ms, asked %d\n", *held, hold);
                return 3;
            }
        }
    } else if (cmd == "taps" && argc >= 6) {
        // taps KEY COUNT HOLD_MS GAP_MS: quick presses in one go, so that
        // starting a process between them cannot stretch the gaps. The X
        // server times them: every press and release is sent at once, each
        // with its delay after the one before, which the server waits out
        // itself before it makes the event. Timed here, by sleeps and a round
        // trip after each event, a stall of this process (or a slow answer of
        // a busy server) between two taps moved the second one later as the
        // server stamped it: a double tap of a loaded test run came 480 ms
        // apart instead of 120 ms and was read as two single taps.
        const KeySym sym = XStringToKeysym(argv[2]);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (!code) return die(std::string("no key named ") + argv[2]);
        const int count = std::atoi(argv[3]), hold = std::atoi(argv[4]), gap = std::atoi(argv[5]);
        if (count < 1 || hold < 0 || gap < 0) return die("taps: COUNT must be 1 or more, HOLD_MS and GAP_MS 0 or more");
        std::optional<long> held_under, gaps_under;
        for (int i = 6; i + 1 < argc; i += 2) {
            const std::string opt = argv[i];
            if (opt == "--held-under") held_under = std::atol(argv[i + 1]);
            else if (opt == "--gaps-under") gaps_under = std::atol(argv[i + 1]);
            else return die("taps: unknown option " + opt);
        }
        if (held_under.has_value() != gaps_under.has_value())
            return die("taps: --held-under and --gaps-under go together");
        if (held_under && (*held_under <= hold || *gaps_under <= gap))
            return die("taps: each limit must be more than what it limits");
        std::optional<KeyStamps> stamps;
        if (held_under) {
            stamps.emplace(d);
            if (!stamps->ok()) return die("taps: the server does not tell raw keys (XInput 2.1 or later)");
        }
        // The taps are made with the server held for this connection alone,
        // as a user's keyboard is stamped by the server's input thread
        // whatever its clients do. Without the hold, another client holding
        // the server meanwhile (a window manager does while it takes on a
        // new window) keeps it from making the next event until it lets go:
        // in a loaded run the second press was stamped 1.2 s after the first
        // tap and was rightly read as a tap of its own.
        XGrabServer(d);
        for (int i = 0; i < count; ++i) {
            XTestFakeKeyEvent(d, code, 1, i == 0 ? CurrentTime : static_cast<unsigned long>(gap));
            XTestFakeKeyEvent(d, code, 0, static_cast<unsigned long>(hold));
        }
        // Answered once the server has made the last release.
        XSync(d, 0);
        XUngrabServer(d);
        XSync(d, 0);
        // The server waits out each delay by its own clock, and one that got
        // no CPU when a delay ended made the event late and stamped it so: a
        // listener rightly reads the taps as the stamps say (a hold, or two
        // taps too far apart for a double tap), which no user's taps are made
        // into, since their keys are stamped as they come. The caller learns
        // of it, with the stamps.
        if (stamps) {
            const auto seen = stamps->of(code);
            std::string said;
            bool stretched = false;
            for (std::size_t i = 0; i < seen.size(); ++i) {
                const bool press = seen[i].first;
                if (i > 0) {
                    const auto apart = static_cast<std::uint32_t>(seen[i].second - seen[i - 1].second);
                    said += (press ? " gap " : " held ") + std::to_string(apart);
                    if (static_cast<long>(apart) >= (press ? *gaps_under : *held_under)) stretched = true;
                }
            }
            if (seen.size() != static_cast<std::size_t>(2 * count))
                return die("taps: the server's stamps of the taps did not all come back");
            for (std::size_t i = 0; i < seen.size(); ++i)
                if (seen[i].first != (i % 2 == 0)) return die("taps: the server's stamps are not press, release in turn");
            std::printf("%s\n", said.c_str() + 1);
            std::fflush(stdout);
            if (stretched) {
                std::fprintf(stderr, "tarnwick_xdo: taps: the server stamped them %s ms, asked held %d gap %d\n",
                             said.c_str() + 1, hold, gap);
                return 3;
            }
        }
    } else if (cmd == "activate" && argc >= 3) {
        Window w = find_window(d, argv[2]);
        if (!w) return die(std::string("no window titled ") + argv[2]);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", 0);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // from a pager: the user asked for it
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), 0, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XSync(d, 0);
    } else if (cmd == "under" && argc >= 5) {
        XTestFakeMotionEvent(d, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(d, 0);
        // The deepest window under the pointer that has a title: a window
        // manager's frame has none, its client has.
        std::string title;
        Window at = DefaultRootWindow(d);
        for (int depth = 0; depth < 8; ++depth) {
            Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (!XQueryPointer(d, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || !child) break;
            at = child;
            if (auto t = title_of(d, at); !t.empty()) title = t;
        }
        if (title != argv[4])
            return die(std::string("the window under the pointer is ") + (title.empty() ? "untitled" : title));
    } else if (cmd == "resource" && argc >= 4) {
        const std::string name = argv[2];
        std::string db;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, 1 << 20, 0, XA_STRING, &type, &format,
                               &n, &after, &data) == Success &&
            data)
            db.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        // Every other line stays; the name's own line is replaced.
        std::string kept;
        for (std::size_t at = 0; at < db.size();) {
            const auto end = db.find('\n', at);
            const std::string line = db.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && line.rfind(name + ":", 0) != 0) kept += line + "\n";
            at = end == std::string::npos ? db.size() : end + 1;
        }
        kept += name + ":\t" + argv[3] + "\n";
        XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(kept.data()), static_cast<int>(kept.size()));
        XSync(d, 0);
    } else if (cmd == "active") {
        const Window w = active_window(d);
        if (!w) return die("no window is active");
        std::printf("%s\n", title_of(d, w).c_str());
    } else if (cmd == "wait-active" && argc >= 4) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
        for (;;) {
            const Window w = active_window(d);
            if (w && title_of(d, w) == argv[2]) break;
            if (std::chrono::steady_clock::now() > until)
                return die(std::string("the active window is not titled ") + argv[2] +
                           (w ? " but " + title_of(d, w) : std::string(" (none is)")));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    } else if (cmd == "focus") {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        const std::string where = focus == None          ? "none"
                                  : focus == PointerRoot ? "pointer-root"
                                                         : described(d, focus);
        const Window active = active_window(d);
        std::printf("focus %s\nactive %s\n", where.c_str(), active ? described(d, active).c_str() : "none");
    } else if (cmd == "stack") {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", 0), 0, 4096, 0,
                               XA_WINDOW, &type, &format, &n, &after, &data) != Success ||
            !data)
            return die("the window manager keeps no stacking list");
        auto* ws = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, ws[i], &a)) continue;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(d, ws[i], DefaultRootWindow(d), 0, 0, &x, &y, &child);
            std::printf("%s %d %d %d %d %s\n", a.map_state == IsViewable ? "viewable" : "hidden", x, y, a.width,
                        a.height, title_of(d, ws[i]).c_str());
        }
        XFree(data);
    } else if (cmd == "window-rects" && argc >= 3) {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        int found = 0;
        std::vector<Window> todo{DefaultRootWindow(d)};
        for (int depth = 0; depth < 3; ++depth) {
            std::vector<Window> next;
            for (Window w : todo) {
                if (!XQueryTree(d, w, &root, &parent, &kids, &n)) continue;
                for (unsigned i = 0; i < n; ++i) {
                    XWindowAttributes a{};
                    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
                    next.push_back(kids[i]);
                    if (title_of(d, kids[i]) != argv[2]) continue;
                    int x = 0, y = 0;
                    Window child = 0;
                    XTranslateCoordinates(d, kids[i], DefaultRootWindow(d), 0, 0, &x, &y, &child);
                    std::printf("%d %d %d %d\n", x, y, a.width, a.height);
                    ++found;
                }
                if (kids) XFree(kids);
                kids = nullptr;
            }
            todo = std::move(next);
        }
        if (!found) return die(std::string("no shown window titled ") + argv[2]);
    } else if ((cmd == "window-rect" || cmd == "close") && argc >= 5) {
        // Every shown top-level window of that title and size, wherever the
        // window manager keeps it (undecorated windows are its direct children).
        const int want_w = std::atoi(argv[3]), want_h = std::atoi(argv[4]);
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        bool found = false;
        std::vector<Window> todo{DefaultRootWindow(d)};
        for (int depth = 0; depth < 3 && !found; ++depth) {
            std::vector<Window> next;
            for (Window w : todo) {
                if (!XQueryTree(d, w, &root, &parent, &kids, &n)) continue;
                for (unsigned i = 0; i < n && !found; ++i) {
                    XWindowAttributes a{};
                    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
                    next.push_back(kids[i]);
                    if (a.width != want_w || a.height != want_h || title_of(d, kids[i]) != argv[2]) continue;
                    int x = 0, y = 0;
                    Window child = 0;
                    XTranslateCoordinates(d, kids[i], DefaultRootWindow(d), 0, 0, &x, &y, &child);
                    if (cmd == "close") {
                        XEvent ev{};
                        ev.xclient.type = ClientMessage;
                        ev.xclient.window = kids[i];
                        ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", 0);
                        ev.xclient.format = 32;
                        ev.xclient.data.l[0] = CurrentTime;
                        ev.xclient.data.l[1] = 2;  // from a pager: the user asked for it
                        XSendEvent(d, DefaultRootWindow(d), 0, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
                        XSync(d, 0);
                    } else {
                        std::printf("%d %d\n", x, y);
                    }
                    found = true;
                }
                if (kids) XFree(kids);
                kids = nullptr;
            }
            todo = std::move(next);
        }
        if (!found) return die(std::string("no shown window titled ") + argv[2] + " of that size");
    } else if (cmd == "wait-wm" && argc >= 3) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", 0);
        for (;;) {
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, 0, XA_WINDOW, &type, &format, &n, &after, &data);
            if (data) XFree(data);
            if (n > 0) break;
            if (std::chrono::steady_clock::now() > until) return die("no window manager came up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else if (cmd == "wait-cm" && argc >= 3) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
        const Atom selection = XInternAtom(d, name.c_str(), 0);
        while (XGetSelectionOwner(d, selection) == 0) {
            if (std::chrono::steady_clock::now() > until) return die("no compositing manager came up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else if (cmd == "wait-window" && argc >= 4) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
        while (!find_window(d, argv[2])) {
            if (std::chrono::steady_clock::now() > until) return die(std::string("no window titled ") + argv[2]);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else {
        return die("unknown command or missing arguments: " + cmd);
    }
    XCloseDisplay(d);
    return 0;
}
