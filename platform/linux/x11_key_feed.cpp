#include "platform/linux/x11_key_feed.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <climits>
#include <stop_token>
#include <utility>

#include "platform/linux/keys.h"
#include "platform/linux/x11_util.h"

namespace tarnwick::platform::linux_backend {

std::vector<ServerClock::Steady::time_point> ServerClock::place(std::span<const std::uint32_t> stamps,
                                                                Steady::time_point read_at) {
    std::vector<std::int64_t> ms;
    ms.reserve(stamps.size());
    for (const std::uint32_t s : stamps) {
        const std::int64_t u =
            last_ms_ ? *last_ms_ + static_cast<std::int32_t>(s - static_cast<std::uint32_t>(*last_ms_)) : s;
        last_ms_ = u;
        ms.push_back(u);
    }
    const auto at_ms = [](std::int64_t u) { return Steady::time_point{} + std::chrono::milliseconds(u); };
    // The whole batch first: its last stamp was read with the least delay.
    for (const auto u : ms) {
        const auto gap = read_at - at_ms(u);
        if (!offset_ || gap < *offset_) offset_ = gap;
    }
    std::vector<Steady::time_point> out;
    out.reserve(ms.size());
    for (const auto u : ms) {
        last_placed_ = std::max(last_placed_, at_ms(u) + *offset_);
        out.push_back(last_placed_);
    }
    return out;
}

namespace {

// Key codes go up to 255; pointer button b is slot 256 + b.
constexpr std::size_t kButtonSlot = 256;
constexpr std::size_t kSlots = 512;

std::optional<int> button_of(Key k) {
    switch (k) {
        case Key::pointer_left: return 1;
        case Key::pointer_middle: return 2;
        case Key::pointer_right: return 3;
        default: return std::nullopt;
    }
}

class X11KeyFeed final : public KeyFeed {
public:
    X11KeyFeed(Display* dpy, int opcode, std::span<const Key> keys)
        : dpy_(dpy), opcode_(opcode), keys_(keys.begin(), keys.end()), state_(keys.size(), false) {}
    X11KeyFeed(const X11KeyFeed&) = delete;
    X11KeyFeed& operator=(const X11KeyFeed&) = delete;
    ~X11KeyFeed() override {
        if (dpy_ && !display_dead(dpy_)) XCloseDisplay(dpy_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }

    // Selects the raw events, then reads the keyboard and the buttons: the
    // events queued before that answer are already in it.
    void start() {
        learn_clock();
        map_codes();
        char keymap[32] = {};
        XQueryKeymap(dpy_, keymap);
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int buttons = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &buttons);
        for (std::size_t kc = 0; kc < 256; ++kc) down_[kc] = (keymap[kc / 8] & (1 << (kc % 8))) != 0;
        down_[kButtonSlot + 1] = (buttons & Button1Mask) != 0;
        down_[kButtonSlot + 2] = (buttons & Button2Mask) != 0;
        down_[kButtonSlot + 3] = (buttons & Button3Mask) != 0;
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != GenericEvent) map_codes();
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) state_[i] = any_down(i);
        initial_ = state_;
    }

    std::vector<bool> initial() const override { return initial_; }

    std::vector<KeyChange> take() override {
        read();
        return std::exchange(queued_, {});
    }

    bool wait(std::optional<std::chrono::milliseconds> timeout, const std::stop_token& stop) override {
        const auto until = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
        std::stop_callback wake_on_stop(stop, [fd = stop_fd_] {
            if (fd >= 0) (void)::eventfd_write(fd, 1);
        });
        for (;;) {
            if (stop.stop_requested()) return false;
            read();
            if (!queued_.empty()) return true;
            // Once the server is gone no change will come: the caller sees
            // the feed is no longer alive.
            if (dead_) return false;
            int left = -1;  // no time-out: the connection or the stop wakes the sleep
            if (until) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
                if (ms.count() <= 0) return false;
                left = static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), INT_MAX));
            }
            pollfd p[2] = {{stop_fd_, POLLIN, 0}, {ConnectionNumber(dpy_), POLLIN, 0}};
            const int ready = ::poll(p, 2, left);
            if (ready < 0) continue;
            if (p[0].revents & POLLIN) {
                eventfd_t v = 0;
                (void)::eventfd_read(stop_fd_, &v);
                return false;
            }
            if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) dead_ = true;
        }
    }

    bool alive() const override { return !dead_; }

private:
    struct Raw {
        std::size_t slot = 0;
        bool down = false;
        std::uint32_t stamp = 0;
    };

    bool any_down(std::size_t i) const {
        for (const auto slot : codes_[i])
            if (down_[slot]) return true;
        return false;
    }

    // Tells the clock the server's time now, a few times, before any key
    // event: a change of a property on a window of this connection comes
    // back stamped with it. Learned only from key events, a first one read
    // late (the program was stopped when it came) set the offset too high,
    // and when a later one, read at once, brought it down, the time between
    // the two shrank: a 250 ms tap read as 5 ms.
    void learn_clock() {
        const ::Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -1, -1, 1, 1, 0, 0, 0);
        XSelectInput(dpy_, w, PropertyChangeMask);
        const Atom a = XInternAtom(dpy_, "_TARNWICK_KEY_FEED_CLOCK", False);
        for (int i = 0; i < 3 && !display_dead(dpy_); ++i) {
            XChangeProperty(dpy_, w, a, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
            XEvent ev;
            XWindowEvent(dpy_, w, PropertyChangeMask, &ev);
            const std::uint32_t stamp = static_cast<std::uint32_t>(ev.xproperty.time);
            (void)clock_.place(std::span(&stamp, 1), std::chrono::steady_clock::now());
        }
        XDestroyWindow(dpy_, w);
    }

    // The codes of each key by the keyboard's map now (asked again when the
    // map changes).
    void map_codes() {
        codes_.assign(keys_.size(), {});
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (const auto b = button_of(keys_[i])) {
                codes_[i].push_back(kButtonSlot + static_cast<std::size_t>(*b));
                continue;
            }
            for (const auto sym : {keysym_of_key(keys_[i]), other_side(keys_[i])}) {
                if (!sym) continue;
                const KeyCode kc = XKeysymToKeycode(dpy_, *sym);
                if (kc != 0) codes_[i].push_back(kc);
            }
        }
    }

    // Everything the server sent so far, as changes of the keys asked.
    void read() {
        if (dead_ || display_dead(dpy_)) {
            dead_ = true;
            return;
        }
        std::vector<Raw> raws;
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != GenericEvent) {
                // A keyboard map change (core or XKB notice).
                map_codes();
                continue;
            }
            if (ev.xcookie.extension != opcode_ || !XGetEventData(dpy_, &ev.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            const int type = ev.xcookie.evtype;
            const bool key = type == XI_RawKeyPress || type == XI_RawKeyRelease;
            const bool button = type == XI_RawButtonPress || type == XI_RawButtonRelease;
            const std::size_t slot = static_cast<std::size_t>(raw->detail) + (button ? kButtonSlot : 0);
            if ((key || button) && raw->detail >= 0 && raw->detail < 256)
                raws.push_back({slot, type == XI_RawKeyPress || type == XI_RawButtonPress,
                                static_cast<std::uint32_t>(raw->time)});
            XFreeEventData(dpy_, &ev.xcookie);
        }
        if (display_dead(dpy_)) dead_ = true;
        if (raws.empty()) return;
        std::vector<std::uint32_t> stamps;
        stamps.reserve(raws.size());
        for (const auto& r : raws) stamps.push_back(r.stamp);
        const auto times = clock_.place(stamps, std::chrono::steady_clock::now());
        for (std::size_t n = 0; n < raws.size(); ++n) {
            down_[raws[n].slot] = raws[n].down;
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (std::find(codes_[i].begin(), codes_[i].end(), raws[n].slot) == codes_[i].end()) continue;
                const bool now_down = any_down(i);
                if (now_down == state_[i]) continue;
                state_[i] = now_down;
                queued_.push_back({keys_[i], now_down, times[n]});
            }
        }
    }

    Display* dpy_;
    int opcode_;
    std::vector<Key> keys_;
    std::vector<std::vector<std::size_t>> codes_;
    std::bitset<kSlots> down_;
    std::vector<bool> state_, initial_;
    std::vector<KeyChange> queued_;
    ServerClock clock_;
    int stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool dead_ = false;
};

}  // namespace

Display* open_raw_input_display(const std::string& display_name, int& opcode) {
    Display* d = open_protected_display(display_name);
    if (!d) return nullptr;
    int event = 0, error = 0, major = 2, minor = 2;  // raw events reach every client from 2.1 on
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != 0) {
        XCloseDisplay(d);
        return nullptr;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(d, DefaultRootWindow(d), &em, 1);
    return d;
}

std::unique_ptr<KeyFeed> open_x11_key_feed(const std::string& display_name, std::span<const Key> keys) {
    int opcode = 0;
    Display* d = open_raw_input_display(display_name, opcode);
    if (!d) return nullptr;
    auto feed = std::make_unique<X11KeyFeed>(d, opcode, keys);
    feed->start();
    return feed;
}

}  // namespace tarnwick::platform::linux_backend
