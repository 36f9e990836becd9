#include "platform/linux/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/x11_key_feed.h"
#include "platform/linux/x11_util.h"
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/XRes.h>

#include "base/mutex_variants.h"
#include "base/thread_name.h"
#include "base/unicode.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long another program may take to hand over the clipboard's content.
constexpr auto transfer_timeout = 1000ms;
// X has no clipboard lock between programs: a session is only ever held by
// another thread of this process, for a read or a write whose transfers are
// each bounded by the timeout above. An open waits that long for it (and a
// little more) instead of failing at once, so that a paste does not fail
// because the clipboard watcher happens to be reading the last copy.
constexpr auto session_wait = transfer_timeout + 500ms;

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) text::append_utf8(out, c);
    return out;
}

class X11Clipboard;

class Session final : public ClipboardSession {
public:
    Session(X11Clipboard& cb, std::unique_lock<TimedMutex> held) : cb_(cb), held_(std::move(held)) {}
    ~Session() override;
    Result<std::string> data(ClipboardFormat format) override;
    Result<std::string> text() override;
    Result<void> empty() override;
    Result<void> set_data(ClipboardFormat format, std::string bytes) override;
    Result<void> set_text(std::string_view utf8) override;
    Result<std::vector<ClipboardFormat>> formats() override;

private:
    X11Clipboard& cb_;
    std::unique_lock<TimedMutex> held_;
    bool emptied_ = false;
    std::map<Atom, std::string> staged_;
};

class X11Clipboard final : public Clipboard, public std::enable_shared_from_this<X11Clipboard> {
public:
    ~X11Clipboard() override {
        if (wake_write_ >= 0) {
            stop_ = true;
            const char b = 'q';
            (void)!write(wake_write_, &b, 1);
        }
        if (thread_.joinable()) thread_.join();
        if (owner_dpy_) {
            if (!display_dead(owner_dpy_)) XCloseDisplay(owner_dpy_);
        }
        if (wake_read_ >= 0) close(wake_read_);
        if (wake_write_ >= 0) close(wake_write_);
    }

    Result<void> start(const std::string& display_name) {
        auto r = XConnection::open(display_name);
        if (!r) return std::unexpected(r.error());
        reader_ = *r;
        owner_dpy_ = open_protected_display(display_name);
        if (!owner_dpy_) return fail("cannot open the X display for the clipboard", std::string(errc::unavailable));
        int ev = 0, err = 0;
        if (!XFixesQueryExtension(owner_dpy_, &ev, &err))
            return fail("the X server has no XFixes extension to tell clipboard changes", std::string(errc::unavailable));
        fixes_event_ = ev;
        owner_win_ = XCreateSimpleWindow(owner_dpy_, DefaultRootWindow(owner_dpy_), -10, -10, 1, 1, 0, 0, 0);
        clipboard_atom_ = XInternAtom(owner_dpy_, "CLIPBOARD", 0);
        targets_atom_ = XInternAtom(owner_dpy_, "TARGETS", 0);
        atom_atom_ = XA_ATOM;
        int owner_res_ev = 0, owner_res_err = 0;
        owner_res_ = XResQueryExtension(owner_dpy_, &owner_res_ev, &owner_res_err);
        XFixesSelectSelectionInput(owner_dpy_, owner_win_, clipboard_atom_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(owner_dpy_, 0);
        {
            MutexLock g(reader_->mutex());
            Display* d = reader_->dpy();
            int res_ev = 0, res_err = 0;
            res_ = XResQueryExtension(d, &res_ev, &res_err);
            reader_win_ = XCreateSimpleWindow(d, reader_->root(), -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(d, reader_win_, PropertyChangeMask);
            XSync(d, 0);
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return fail("cannot make the clipboard's wake pipe", std::string(errc::unavailable));
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        thread_ = std::thread([this] {
            name_this_thread("x11-clipboard");
            run();
        });
        return {};
    }

    std::uint32_t sequence_number() override {
        if (display_dead(owner_dpy_)) return 0;
        return seq_.load();
    }

    // Told from the server's own notices of each new owner, in the order
    // the server made the changes, with the owner's process looked up as
    // each notice comes (the window it names is the owner's then, whoever
    // holds the clipboard by the time somebody asks).
    std::vector<ClipboardChange> changes_since(std::uint32_t after) override {
        if (display_dead(owner_dpy_)) return {};
        MutexLock g(log_mu_);
        std::vector<ClipboardChange> out;
        // Numbers only go up (past the wrap to 0, which is skipped): the
        // ones after `after` are those a forward count from it reaches
        // first.
        for (const auto& c : log_)
            if (static_cast<std::int32_t>(c.sequence - after) > 0) out.push_back(c);
        return out;
    }

    bool wait_for_change(std::uint32_t after, std::chrono::milliseconds timeout) override {
        MutexLock g(log_mu_);
        return log_cv_.wait_for(log_mu_, timeout,
                                [&]() REQUIRES(log_mu_) { return seq_.load() != after || display_dead(owner_dpy_); });
    }

    std::optional<std::uint64_t> reads_by_others() override { return reads_by_others_.load(); }

    // The owner's process as the X server knows its connection: a window
    // property naming a process is the program's own word and may be
    // missing or wrong, the server's record of the client is neither.
    std::optional<std::int32_t> owner_process() override {
        MutexLock g(reader_->mutex());
        if (reader_->dead()) return std::nullopt;
        Display* d = reader_->dpy();
        const ::Window owner = XGetSelectionOwner(d, reader_->atom("CLIPBOARD"));
        if (owner == x_none) return std::nullopt;
        if (owner == owner_win_) return static_cast<std::int32_t>(::getpid());
        if (!res_) return std::nullopt;
        XResClientIdSpec spec{owner, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        ErrorTrap trap(d);
        const Status st = XResQueryClientIds(d, 1, &spec, &count, &ids);
        trap.sync();
        std::optional<std::int32_t> pid;
        for (long i = 0; st == Success && i < count; ++i)
            if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = static_cast<std::int32_t>(p);
        if (ids) XResClientIdsDestroy(count, ids);
        return pid;
    }

    void notify_changes(std::function<void()> changed) override {
        MutexLock g(listener_mu_);
        listener_ = std::move(changed);
    }

    ClipboardFormat register_format(std::string_view name) override {
        if (name.empty()) return 0;
        MutexLock g(reader_->mutex());
        return static_cast<ClipboardFormat>(reader_->atom(target_name(name)));
    }

    bool is_format_available(ClipboardFormat format) override {
        MutexLock g(reader_->mutex());
        auto targets = targets_locked();
        if (!targets) return false;
        for (Atom t : *targets)
            for (Atom want : targets_of_locked(format))
                if (t == want) return true;
        return false;
    }

    Result<std::unique_ptr<ClipboardSession>> open() override {
        std::unique_lock held(session_mu_, session_wait);
        if (!held.owns_lock()) return fail("the clipboard is open elsewhere", std::string(errc::busy));
        if (display_dead(owner_dpy_)) return fail("the X server went away", std::string(errc::unavailable));
        return std::unique_ptr<ClipboardSession>(std::make_unique<Session>(*this, std::move(held)));
    }

    // ---- used by sessions

    Result<std::string> read_format(ClipboardFormat format) {
        MutexLock g(reader_->mutex());
        auto targets = targets_locked();
        if (!targets) return std::unexpected(targets.error());
        for (Atom want : targets_of_locked(format)) {
            bool offered = false;
            for (Atom t : *targets) offered = offered || t == want;
            if (!offered) continue;
            auto bytes = convert_locked(want);
            if (!bytes) {
                if (bytes.error().is(errc::not_found)) continue;
                return std::unexpected(bytes.error());
            }
            if (format != unicode_text_format) return *bytes;
            // The text format is handed out in the form callers expect of
            // it: UTF-16 with a final NUL.
            const std::string name = reader_->atom_name(want);
            std::string utf8 = name == "STRING" ? latin1_to_utf8(*bytes) : text::from_utf8_lossy(*bytes);
            return clipboard_utf8_to_utf16le_nul(utf8);
        }
        return fail("the clipboard holds no such format", std::string(errc::not_found));
    }

    // The formats the owner offers: the text targets as the one text
    // format, every other data target as its atom; the protocol targets
    // (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS) are not content.
    Result<std::vector<ClipboardFormat>> list_formats() {
        MutexLock g(reader_->mutex());
        auto targets = targets_locked();
        if (!targets) return std::unexpected(targets.error());
        std::vector<ClipboardFormat> out;
        bool text_seen = false;
        const auto text_targets = targets_of_locked(unicode_text_format);
        for (Atom t : *targets) {
            const std::string name = reader_->atom_name(t);
            if (name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS") continue;
            bool is_text = false;
            for (Atom tt : text_targets) is_text = is_text || tt == t;
            if (is_text) {
                if (!text_seen) out.push_back(unicode_text_format);
                text_seen = true;
                continue;
            }
            out.push_back(static_cast<ClipboardFormat>(t));
        }
        return out;
    }

    void publish(std::map<Atom, std::string> formats) {
        std::uint64_t ticket = 0;
        {
            MutexLock t(take_mu_);
            ticket = ++takes_asked_;
            MutexLock g(owned_mu_);
            owned_ = std::move(formats);
        }
        // Our own change counts at once: a caller that writes and then reads
        // the number must see the number its write made (the server's notice
        // of our taking the selection comes later and is not counted again).
        bump_sequence(static_cast<std::int32_t>(::getpid()), Clock::now());
        // The owner thread takes the selection, so that it alone talks on
        // its connection.
        take_ = true;
        const char b = 't';
        (void)!write(wake_write_, &b, 1);
        // The write is the clipboard's content for everybody when this
        // returns: a caller that saves the clipboard next (a paste right
        // after a copy's answer was put back) would otherwise read the
        // program that held it before, and later give that back as the
        // user's own.
        if (std::this_thread::get_id() == thread_.get_id()) return;
        MutexLock g(take_mu_);
        take_cv_.wait_for(take_mu_, transfer_timeout, [&]() REQUIRES(take_mu_) {
            return takes_made_ >= ticket || stop_.load() || display_dead(owner_dpy_);
        });
    }

    Atom target_atom(ClipboardFormat format) {
        MutexLock g(reader_->mutex());
        if (format == unicode_text_format) return reader_->atom("UTF8_STRING");
        return static_cast<Atom>(format);
    }

    Display* reader_dpy() { return reader_->dpy(); }

private:
    static std::string target_name(std::string_view name) {
        if (name == exclude_from_monitor_format) return password_manager_hint_target;
        if (name == html_format) return "text/html";
        if (name == "Rich Text Format") return "text/rtf";
        return std::string(name);
    }

    std::vector<Atom> targets_of_locked(ClipboardFormat format) REQUIRES(reader_->mutex()) {
        if (format == unicode_text_format)
            return {reader_->atom("UTF8_STRING"), reader_->atom("text/plain;charset=utf-8"), XA_STRING};
        return {static_cast<Atom>(format)};
    }

    Result<std::vector<Atom>> targets_locked() REQUIRES(reader_->mutex()) {
        if (XGetSelectionOwner(reader_->dpy(), reader_->atom("CLIPBOARD")) == x_none)
            return fail("the clipboard is empty", std::string(errc::not_found));
        auto bytes = convert_locked(reader_->atom("TARGETS"));
        if (!bytes) return std::unexpected(bytes.error());
        std::vector<Atom> out;
        // Atoms arrive as the client's longs.
        for (std::size_t i = 0; i + sizeof(long) <= bytes->size(); i += sizeof(long)) {
            long v = 0;
            std::memcpy(&v, bytes->data() + i, sizeof v);
            out.push_back(static_cast<Atom>(v));
        }
        return out;
    }

    // Waits for an event of the reader's window until the deadline.
    bool wait_event_locked(int type, XEvent& out, Clock::time_point deadline) REQUIRES(reader_->mutex()) {
        Display* d = reader_->dpy();
        for (;;) {
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type == type && ev.xany.window == reader_win_) {
                    if (type == PropertyNotify && ev.xproperty.state != PropertyNewValue) continue;
                    out = ev;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || display_dead(d)) return false;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }

    // The selection's content in one target, bytes as they came (32-bit
    // items as longs); "not_found" when the owner refused the target.
    Result<std::string> convert_locked(Atom target) REQUIRES(reader_->mutex()) {
        Display* d = reader_->dpy();
        if (reader_->dead()) return fail("the X server went away", std::string(errc::unavailable));
        const Atom prop = reader_->atom("TARNWICK_CLIPBOARD");
        XDeleteProperty(d, reader_win_, prop);
        XConvertSelection(d, reader_->atom("CLIPBOARD"), target, prop, reader_win_, CurrentTime);
        XFlush(d);
        const auto deadline = Clock::now() + transfer_timeout;
        XEvent ev;
        if (!wait_event_locked(SelectionNotify, ev, deadline))
            return fail("the clipboard's owner did not answer in time", std::string(errc::timeout));
        if (ev.xselection.property == x_none) return fail("the clipboard holds no such format", std::string(errc::not_found));
        auto p = get_property(d, reader_win_, prop);
        XDeleteProperty(d, reader_win_, prop);
        XFlush(d);
        if (!p) return fail("the clipboard holds no such format", std::string(errc::not_found));
        if (p->type == reader_->atom("INCR")) {
            // Large content comes in pieces, each announced by a new value
            // of the property; an empty piece ends it.
            std::string all;
            for (;;) {
                if (!wait_event_locked(PropertyNotify, ev, Clock::now() + transfer_timeout))
                    return fail("the clipboard's owner stopped sending", std::string(errc::timeout));
                auto piece = get_property(d, reader_win_, prop);
                XDeleteProperty(d, reader_win_, prop);
                XFlush(d);
                if (!piece || (piece->bytes.empty() && piece->longs.empty())) break;
                all.append(piece->bytes.begin(), piece->bytes.end());
                if (all.size() > (64u << 20)) return fail("the clipboard's content is too large", std::string(errc::invalid_argument));
            }
            return all;
        }
        if (p->format == 32)
            return std::string(reinterpret_cast<const char*>(p->longs.data()), p->longs.size() * sizeof(long));
        return std::string(p->bytes.begin(), p->bytes.end());
    }

    void run() {
        Display* d = owner_dpy_;
        for (;;) {
            while (!display_dead(d) && XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                handle(ev);
            }
            if (stop_) return;
            if (take_.exchange(false)) {
                std::uint64_t asked = 0;
                {
                    MutexLock g(take_mu_);
                    asked = takes_asked_;
                }
                XSetSelectionOwner(d, clipboard_atom_, owner_win_, CurrentTime);
                // A round trip on the same connection: once it is back the
                // server has made the change, and any reader asks after it.
                (void)XGetSelectionOwner(d, clipboard_atom_);
                // The notices of losing the clipboard that came before the
                // reply are of the content before this write: they would
                // empty this one.
                XEvent stale;
                while (XCheckTypedWindowEvent(d, owner_win_, SelectionClear, &stale)) {
                }
                {
                    MutexLock g(take_mu_);
                    takes_made_ = std::max(takes_made_, asked);
                }
                take_cv_.notify_all();
                continue;
            }
            pollfd p[2] = {{wake_read_, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
            if (display_dead(d)) p[1].fd = -1;
            poll(p, 2, -1);
            if (p[0].revents & POLLIN) {
                char buf[16];
                while (read(wake_read_, buf, sizeof buf) > 0) {
                }
            }
        }
    }

    void bump_sequence(std::optional<std::int32_t> owner, Clock::time_point at) {
        {
            MutexLock g(log_mu_);
            if (++seq_ == 0) ++seq_;  // 0 would mean "no clipboard"
            log_.push_back(ClipboardChange{seq_.load(), owner, at});
            while (log_.size() > 64) log_.pop_front();
        }
        log_cv_.notify_all();
        MutexLock g(listener_mu_);
        if (listener_) listener_();
    }

    // The process of the connection that made `w` (owner thread only).
    std::optional<std::int32_t> process_of(::Window w) {
        if (w == x_none || !owner_res_) return std::nullopt;
        XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        ErrorTrap trap(owner_dpy_);
        const Status st = XResQueryClientIds(owner_dpy_, 1, &spec, &count, &ids);
        trap.sync();
        std::optional<std::int32_t> pid;
        for (long i = 0; st == Success && i < count; ++i)
            if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = static_cast<std::int32_t>(p);
        if (ids) XResClientIdsDestroy(count, ids);
        return pid;
    }

    void handle(XEvent& ev) {
        if (ev.type == fixes_event_ + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            if (n.owner == owner_win_) return;
            // Placed by the server's stamp, as the key feeds place theirs:
            // a key and a copy it made then read in the order they were made.
            const std::uint32_t stamp = static_cast<std::uint32_t>(n.timestamp);
            const auto at = stamps_.place(std::span<const std::uint32_t>(&stamp, 1), Clock::now()).front();
            bump_sequence(n.subtype == XFixesSetSelectionOwnerNotify ? process_of(n.owner) : std::nullopt, at);
            return;
        }
        if (ev.type == SelectionClear) {
            // A write not taken yet is not what was lost.
            MutexLock t(take_mu_);
            if (takes_asked_ != takes_made_) return;
            MutexLock g(owned_mu_);
            owned_.clear();
            return;
        }
        if (ev.type != SelectionRequest) return;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = x_none;
        const Atom prop = req.property == x_none ? req.target : req.property;
        {
            MutexLock g(owned_mu_);
            if (req.target == targets_atom_) {
                std::vector<long> list{static_cast<long>(targets_atom_)};
                for (auto& [a, _] : owned_) list.push_back(static_cast<long>(a));
                XChangeProperty(owner_dpy_, req.requestor, prop, atom_atom_, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = prop;
            } else if (auto it = owned_.find(req.target); it != owned_.end()) {
                XChangeProperty(owner_dpy_, req.requestor, prop, req.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
                reply.property = prop;
                // Another program took the content (our own reader's
                // conversions are not a paste).
                if (req.requestor != reader_win_) reads_by_others_.fetch_add(1);
            }
        }
        ErrorTrap trap(owner_dpy_);
        XSendEvent(owner_dpy_, req.requestor, 0, 0, reinterpret_cast<XEvent*>(&reply));
        trap.sync();
    }

    std::shared_ptr<XConnection> reader_;
    ::Window reader_win_ = 0;
    // Whether the server tells which process holds a connection.
    bool res_ GUARDED_BY(reader_->mutex()) = false;
    Display* owner_dpy_ = nullptr;
    ::Window owner_win_ = 0;
    Atom clipboard_atom_ = 0, targets_atom_ = 0, atom_atom_ = 0;
    int fixes_event_ = 0;
    // Owner thread only: the process lookups of new owners, and the
    // placing of the server's stamps.
    bool owner_res_ = false;
    ServerClock stamps_;
    Mutex log_mu_;
    CondVar log_cv_;
    std::deque<ClipboardChange> log_ GUARDED_BY(log_mu_);
    std::thread thread_;
    int wake_read_ = -1, wake_write_ = -1;
    std::atomic<bool> stop_{false}, take_{false};
    // The takes of the selection asked for by writes, and how many of them
    // the server has made.
    Mutex take_mu_;
    CondVar take_cv_;
    std::uint64_t takes_asked_ GUARDED_BY(take_mu_) = 0;
    std::uint64_t takes_made_ GUARDED_BY(take_mu_) = 0;
    std::atomic<std::uint32_t> seq_{1};
    std::atomic<std::uint64_t> reads_by_others_{0};
    Mutex listener_mu_;
    std::function<void()> listener_ GUARDED_BY(listener_mu_);
    // Held by the open session, which the analysis cannot follow; it
    // guards no field.
    TimedMutex session_mu_;
    Mutex owned_mu_;
    std::map<Atom, std::string> owned_ GUARDED_BY(owned_mu_);
};

Session::~Session() {
    if (emptied_) cb_.publish(std::move(staged_));
}

Result<std::string> Session::data(ClipboardFormat format) {
    if (emptied_) {
        auto it = staged_.find(cb_.target_atom(format));
        if (it == staged_.end()) return fail("the clipboard holds no such format", std::string(errc::not_found));
        return format == unicode_text_format ? clipboard_utf8_to_utf16le_nul(it->second) : it->second;
    }
    return cb_.read_format(format);
}

Result<std::string> Session::text() {
    auto d = data(unicode_text_format);
    if (!d) return std::unexpected(d.error());
    return clipboard_utf16le_to_utf8(*d);
}

Result<std::vector<ClipboardFormat>> Session::formats() {
    if (!emptied_) return cb_.list_formats();
    std::vector<ClipboardFormat> out;
    for (const auto& [atom, bytes] : staged_) out.push_back(static_cast<ClipboardFormat>(atom));
    return out;
}

Result<void> Session::empty() {
    emptied_ = true;
    staged_.clear();
    return {};
}

Result<void> Session::set_data(ClipboardFormat format, std::string bytes) {
    if (!emptied_) return fail("the clipboard must be emptied before it is written", std::string(errc::access_denied));
    if (format == 0) return fail("format 0 is no format", std::string(errc::invalid_argument));
    if (format == unicode_text_format) return set_text(clipboard_utf16le_to_utf8(bytes));
    staged_[cb_.target_atom(format)] = std::move(bytes);
    return {};
}

Result<void> Session::set_text(std::string_view utf8) {
    if (!emptied_) return fail("the clipboard must be emptied before it is written", std::string(errc::access_denied));
    std::string t = text::from_utf8_lossy(utf8);
    if (auto nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
    Display* d = cb_.reader_dpy();
    (void)d;
    staged_[cb_.target_atom(unicode_text_format)] = t;
    staged_[cb_.target_atom(static_cast<ClipboardFormat>(XA_STRING))] = [&] {
        std::string latin;
        for (char32_t c : text::to_u32(t)) latin.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        return latin;
    }();
    return {};
}

}  // namespace

std::string clipboard_utf16le_to_utf8(std::string_view bytes) {
    std::u16string u;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    if (auto nul = u.find(u'\0'); nul != std::u16string::npos) u.resize(nul);
    return text::from_utf16_lossy(u);
}

std::string clipboard_utf8_to_utf16le_nul(std::string_view utf8) {
    std::u16string u = text::to_utf16(utf8);
    std::string out;
    for (char16_t c : u) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    out.append(2, '\0');
    return out;
}

Result<std::shared_ptr<Clipboard>> make_x11_clipboard(const std::string& display_name) {
    auto cb = std::make_shared<X11Clipboard>();
    if (auto ok = cb->start(display_name); !ok) return std::unexpected(ok.error());
    return std::shared_ptr<Clipboard>(cb);
}

}  // namespace tarnwick::platform::linux_backend
