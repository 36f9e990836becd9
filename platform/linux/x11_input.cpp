#include "platform/linux/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/keys.h"
#include "platform/linux/x11_key_feed.h"

namespace tarnwick::platform::linux_backend {

namespace {

// The pointer watch of one thread: its own connection, the procedure, and
// a pipe through which another thread asks the run to end.
struct Watch {
    Display* dpy = nullptr;
    int xi_opcode = 0;
    int end_read = -1;
    int end_write = -1;
    PointerEventProc proc;
    std::set<int> injected_devices;
};

Mutex watches_mu;
std::map<ThreadId, std::shared_ptr<Watch>> watches GUARDED_BY(watches_mu);

class X11Input final : public Input {
public:
    X11Input(std::shared_ptr<XConnection> x, std::string display_name)
        : x_(std::move(x)), display_name_(std::move(display_name)) {}

    Result<std::size_t> send_input(std::span<const KeyRecord> records) override {
        auto steps = key_steps(records);
        if (!steps) return std::unexpected(steps.error());
        MutexLock g(x_->mutex());
        if (x_->dead()) return fail("the X server went away", std::string(errc::unavailable));
        Display* d = x_->dpy();
        for (const auto& s : *steps) {
            if (!s.unicode) {
                KeyCode kc = s.keysym == XK_VoidSymbol ? blank_code_locked() : XKeysymToKeycode(d, s.keysym);
                if (kc == 0)
                    return fail("no key of this keyboard types the key asked for", std::string(errc::invalid_argument));
                XTestFakeKeyEvent(d, kc, s.up ? 0 : 1, CurrentTime);
                continue;
            }
            const unsigned long ks = keysym_of_code_point(s.code_point);
            if (!s.up) {
                auto key = key_for_locked(ks);
                if (!key) return std::unexpected(key.error());
                if (key->shift) XTestFakeKeyEvent(d, shift_code_locked(), 1, CurrentTime);
                XTestFakeKeyEvent(d, key->code, 1, CurrentTime);
                pressed_[s.code_point] = *key;
            } else {
                auto it = pressed_.find(s.code_point);
                if (it != pressed_.end()) {
                    XTestFakeKeyEvent(d, it->second.code, 0, CurrentTime);
                    if (it->second.shift) XTestFakeKeyEvent(d, shift_code_locked(), 0, CurrentTime);
                    pressed_.erase(it);
                }
            }
        }
        XSync(d, 0);
        // Every record went in.
        return records.size();
    }

    bool is_key_down(Key key) override {
        auto ks = keysym_of_key(key);
        if (!ks) return false;
        std::vector<unsigned long> syms{*ks};
        if (auto other = other_side(key)) syms.push_back(*other);
        MutexLock g(x_->mutex());
        if (x_->dead()) return false;
        char keys[32] = {};
        XQueryKeymap(x_->dpy(), keys);
        for (auto s : syms) {
            KeyCode kc = XKeysymToKeycode(x_->dpy(), s);
            if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8)))) return true;
        }
        return false;
    }

    std::vector<bool> keys_down(std::span<const Key> keys_asked) override {
        std::vector<bool> out(keys_asked.size(), false);
        MutexLock g(x_->mutex());
        if (x_->dead()) return out;
        char keys[32] = {};
        XQueryKeymap(x_->dpy(), keys);
        std::optional<unsigned int> buttons;
        for (std::size_t i = 0; i < keys_asked.size(); ++i) {
            const Key key = keys_asked[i];
            if (key == Key::pointer_left || key == Key::pointer_right || key == Key::pointer_middle) {
                if (!buttons) {
                    Window root = 0, child = 0;
                    int rx = 0, ry = 0, wx = 0, wy = 0;
                    unsigned int mask = 0;
                    XQueryPointer(x_->dpy(), x_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
                    buttons = mask;
                }
                const unsigned int bit = key == Key::pointer_left    ? Button1Mask
                                         : key == Key::pointer_right ? Button3Mask
                                                                     : Button2Mask;
                out[i] = (*buttons & bit) != 0;
                continue;
            }
            auto ks = keysym_of_key(key);
            if (!ks) continue;
            for (auto sym : {std::optional<unsigned long>(*ks), other_side(key)}) {
                if (!sym) continue;
                const KeyCode kc = XKeysymToKeycode(x_->dpy(), *sym);
                if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8)))) out[i] = true;
            }
        }
        return out;
    }

    Result<std::uint32_t> last_input_tick() override {
        MutexLock g(x_->mutex());
        if (x_->dead()) return fail("the X server went away", std::string(errc::unavailable));
        int ev = 0, err = 0;
        if (!XScreenSaverQueryExtension(x_->dpy(), &ev, &err))
            return fail("the X server has no screen-saver extension to tell idle time", std::string(errc::unavailable));
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info) return fail("out of memory", std::string(errc::unavailable));
        const int ok = XScreenSaverQueryInfo(x_->dpy(), x_->root(), info);
        const unsigned long idle = info->idle;
        XFree(info);
        if (!ok) return fail("the idle time could not be read", std::string(errc::unavailable));
        return static_cast<std::uint32_t>(monotonic_ms() - static_cast<std::uint32_t>(idle));
    }

    std::uint32_t tick_count() override { return monotonic_ms(); }
    ThreadId current_thread_id() override { return current_tid(); }

    bool wait_for_key_activity(std::chrono::milliseconds timeout, std::stop_token stop) override {
        // Each waiter sleeps on a connection of its own (the rewrite key's
        // rest and the dictation key's may sleep at once), taken from the
        // ones no waiter holds now; every such connection hears every
        // event, so one left queued from before is reported at once.
        std::unique_ptr<Activity> a;
        {
            MutexLock g(activity_mu_);
            if (!spare_activity_.empty()) {
                a = std::move(spare_activity_.back());
                spare_activity_.pop_back();
            } else if (!activity_failed_) {
                a = open_activity();
                if (!a) activity_failed_ = true;
            }
        }
        if (!a) return true;
        const std::optional<bool> seen = a->wait(timeout, stop);
        MutexLock g(activity_mu_);
        if (!seen) {
            // The server went away: no more waiting, the caller polls.
            activity_failed_ = true;
            return true;
        }
        spare_activity_.push_back(std::move(a));
        return *seen;
    }

    std::unique_ptr<KeyFeed> open_key_feed(std::span<const Key> keys) override {
        return open_x11_key_feed(display_name_, keys);
    }

    ~X11Input() override = default;

    Result<void> watch_pointer(PointerEventProc proc) override {
        auto h = std::make_shared<Watch>();
        h->proc = std::move(proc);
        h->dpy = open_protected_display(display_name_);
        if (!h->dpy) return fail("cannot open the X display for the pointer watch", std::string(errc::unavailable));
        int event = 0, error = 0;
        if (!XQueryExtension(h->dpy, "XInputExtension", &h->xi_opcode, &event, &error)) {
            XCloseDisplay(h->dpy);
            return fail("the X server has no XInput extension", std::string(errc::unavailable));
        }
        int major = 2, minor = 2;  // raw events reach every client from 2.1 on
        if (XIQueryVersion(h->dpy, &major, &minor) != 0) {
            XCloseDisplay(h->dpy);
            return fail("the X server has no XInput 2", std::string(errc::unavailable));
        }
        // Clicks injected through the test extension come from its own devices.
        int n = 0;
        if (XIDeviceInfo* devs = XIQueryDevice(h->dpy, XIAllDevices, &n)) {
            for (int i = 0; i < n; ++i)
                if (devs[i].name && std::string(devs[i].name).find("XTEST") != std::string::npos)
                    h->injected_devices.insert(devs[i].deviceid);
            XIFreeDeviceInfo(devs);
        }
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawButtonPress);
        XISetMask(mask, XI_RawButtonRelease);
        XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(h->dpy, DefaultRootWindow(h->dpy), &em, 1);
        XSync(h->dpy, 0);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(h->dpy);
            return fail("cannot make the pointer watch's end pipe", std::string(errc::unavailable));
        }
        h->end_read = fds[0];
        h->end_write = fds[1];
        MutexLock g(watches_mu);
        auto& slot = watches[current_tid()];
        if (slot) close_watch(*slot);
        slot = std::move(h);
        return {};
    }

    void run_pointer_watch() override {
        std::shared_ptr<Watch> h;
        {
            MutexLock g(watches_mu);
            auto& slot = watches[current_tid()];
            if (!slot) {
                // A run without a watch still ends when asked.
                slot = std::make_shared<Watch>();
                int fds[2];
                if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
                slot->end_read = fds[0];
                slot->end_write = fds[1];
            }
            h = slot;
        }
        for (;;) {
            pollfd p[2] = {{h->end_read, POLLIN, 0}, {h->dpy ? ConnectionNumber(h->dpy) : -1, POLLIN, 0}};
            while (h->dpy && XPending(h->dpy) > 0) dispatch(*h);
            if (poll(p, 2, -1) < 0) continue;
            if (p[0].revents & POLLIN) {
                char buf[16];
                while (read(h->end_read, buf, sizeof buf) > 0) {
                }
                return;
            }
            if ((p[1].revents & (POLLHUP | POLLERR)) || (h->dpy && display_dead(h->dpy))) {
                // The X server went away: no more clicks will come; wait to be told to end.
                pollfd q{h->end_read, POLLIN, 0};
                poll(&q, 1, -1);
                return;
            }
        }
    }

    void unwatch_pointer() override {
        MutexLock g(watches_mu);
        auto it = watches.find(current_tid());
        if (it == watches.end()) return;
        close_watch(*it->second);
        watches.erase(it);
    }

    Result<void> end_pointer_watch(ThreadId thread) override {
        MutexLock g(watches_mu);
        auto it = watches.find(thread);
        if (it == watches.end() || it->second->end_write < 0)
            return fail("thread " + std::to_string(thread) + " has no pointer watch", std::string(errc::not_found));
        const char b = 'q';
        if (write(it->second->end_write, &b, 1) != 1)
            return fail("could not reach the pointer watch", std::string(errc::not_found));
        return {};
    }

private:
    struct KeyChoice {
        KeyCode code = 0;
        bool shift = false;
    };

    static void close_watch(Watch& h) {
        if (h.dpy) XCloseDisplay(h.dpy);
        h.dpy = nullptr;
        if (h.end_read >= 0) close(h.end_read);
        if (h.end_write >= 0) close(h.end_write);
        h.end_read = h.end_write = -1;
    }

    static void dispatch(Watch& h) {
        XEvent ev;
        XNextEvent(h.dpy, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != h.xi_opcode) return;
        if (!XGetEventData(h.dpy, &ev.xcookie)) return;
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        const bool down = ev.xcookie.evtype == XI_RawButtonPress;
        const int button = raw->detail;
        const bool injected = h.injected_devices.contains(raw->sourceid);
        XFreeEventData(h.dpy, &ev.xcookie);
        if (button < 1 || button > 255 || !h.proc) return;
        // Raw events carry no position; the pointer is where the click was.
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(h.dpy, DefaultRootWindow(h.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
        const auto b = static_cast<std::uint8_t>(button);
        h.proc(down ? PointerEvent::pressed(b, rx, ry, injected) : PointerEvent::released(b, rx, ry, injected));
    }

    KeyCode shift_code_locked() { return XKeysymToKeycode(x_->dpy(), XK_Shift_L); }

    // A key that types the keysym: one of the keyboard's own (with shift for
    // its second level), else a spare key given that keysym for the time.
    Result<KeyChoice> key_for_locked(unsigned long ks) {
        Display* d = x_->dpy();
        if (auto it = remapped_.find(ks); it != remapped_.end()) return KeyChoice{it->second, false};
        KeyCode kc = XKeysymToKeycode(d, ks);
        if (kc != 0) {
            if (XkbKeycodeToKeysym(d, kc, 0, 0) == ks) return KeyChoice{kc, false};
            if (XkbKeycodeToKeysym(d, kc, 0, 1) == ks) return KeyChoice{kc, true};
        }
        if (spares_.empty()) find_spares_locked();
        if (spares_.empty()) return fail("the keyboard has no spare key to type this character", std::string(errc::unavailable));
        KeyCode spare = spares_[next_spare_ % spares_.size()];
        ++next_spare_;
        for (auto it = remapped_.begin(); it != remapped_.end(); ++it)
            if (it->second == spare) {
                // The key typed another character a moment ago: give the
                // programs time to read that press with the old meaning.
                XSync(d, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                remapped_.erase(it);
                break;
            }
        KeySym syms[2] = {static_cast<KeySym>(ks), static_cast<KeySym>(ks)};
        XChangeKeyboardMapping(d, spare, 2, syms, 1);
        XSync(d, 0);
        remapped_[ks] = spare;
        return KeyChoice{spare, false};
    }

    // Up to `limit` keys of the keyboard that have no symbol now, highest
    // code first: programs get their presses and do nothing with them.
    std::vector<KeyCode> blank_codes_locked(std::size_t limit) {
        std::vector<KeyCode> out;
        Display* d = x_->dpy();
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(d, &min, &max);
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
        if (!map) return out;
        for (int kc = max; kc >= min && out.size() < limit; --kc) {
            bool empty = true;
            for (int j = 0; j < per; ++j) empty = empty && map[(kc - min) * per + j] == 0;
            if (empty) out.push_back(static_cast<KeyCode>(kc));
        }
        XFree(map);
        return out;
    }
    // 0 when every key has a symbol.
    KeyCode blank_code_locked() {
        const auto codes = blank_codes_locked(1);
        return codes.empty() ? KeyCode{0} : codes.front();
    }
    void find_spares_locked() { spares_ = blank_codes_locked(8); }

    // A connection that hears raw key and button events of every client,
    // so that a wait sleeps in the kernel until one comes, with the eventfd
    // through which a stop asked from another thread ends that sleep.
    struct Activity {
        Display* dpy = nullptr;
        int opcode = 0;
        int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Activity() = default;
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;
        ~Activity() {
            if (dpy) XCloseDisplay(dpy);
            if (stop_fd >= 0) ::close(stop_fd);
        }
        bool drain() {
            bool any = false;
            while (XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode) any = true;
            }
            return any;
        }
        // True on input, false when the time ran out or the stop came;
        // nothing when the server went away.
        std::optional<bool> wait(std::chrono::milliseconds timeout, const std::stop_token& stop) {
            if (stop.stop_requested()) return false;
            if (drain()) return true;
            std::stop_callback wake_on_stop(stop, [fd = stop_fd] {
                if (fd >= 0) (void)::eventfd_write(fd, 1);
            });
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_fd, POLLIN, 0}};
            const int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
            if (ready < 0) return true;
            if (p[1].revents & POLLIN) {
                eventfd_t v = 0;
                (void)::eventfd_read(stop_fd, &v);
                return false;
            }
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return std::nullopt;
            return ready > 0 && drain();
        }
    };

    std::unique_ptr<Activity> open_activity() {
        auto a = std::make_unique<Activity>();
        a->dpy = open_raw_input_display(display_name_, a->opcode);
        if (!a->dpy) return nullptr;
        XSync(a->dpy, 0);
        return a;
    }

    std::shared_ptr<XConnection> x_;
    std::string display_name_;
    Mutex activity_mu_;
    std::vector<std::unique_ptr<Activity>> spare_activity_ GUARDED_BY(activity_mu_);
    bool activity_failed_ GUARDED_BY(activity_mu_) = false;
    std::map<char32_t, KeyChoice> pressed_;
    std::map<unsigned long, KeyCode> remapped_;
    std::vector<KeyCode> spares_;
    std::size_t next_spare_ = 0;
};

}  // namespace

Result<std::shared_ptr<Input>> make_x11_input(std::shared_ptr<XConnection> x, std::string display_name) {
    {
        MutexLock g(x->mutex());
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(x->dpy(), &ev, &err, &major, &minor))
            return fail("the X server has no XTest extension for key injection", std::string(errc::unavailable));
    }
    return std::shared_ptr<Input>(std::make_shared<X11Input>(std::move(x), std::move(display_name)));
}

}  // namespace tarnwick::platform::linux_backend
