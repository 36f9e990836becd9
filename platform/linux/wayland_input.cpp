#include "platform/linux/wayland_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/mutex_variants.h"
#include "base/thread_name.h"
#include "base/unicode.h"
#include "platform/errors.h"
#include "platform/linux/keys.h"
#include "platform/linux/x11_clipboard.h"

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace tarnwick::platform::linux_backend {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The X keysyms of the modifiers, and the real modifier each sets.
constexpr unsigned long kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4;
constexpr unsigned long kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;
constexpr unsigned long kVoidSymbol = 0xffffff;
// Real modifier bits as xkb numbers them: Shift, Lock, Control, Mod1..Mod5.
constexpr std::uint32_t kShiftMask = 1u << 0, kControlMask = 1u << 2, kMod1Mask = 1u << 3, kMod4Mask = 1u << 6;

std::uint32_t modifier_mask(unsigned long keysym) {
    switch (keysym) {
        case kShiftL: case kShiftR: return kShiftMask;
        case kControlL: case kControlR: return kControlMask;
        case kAltL: case kAltR: return kMod1Mask;
        case kSuperL: case kSuperR: return kMod4Mask;
        default: return 0;
    }
}

// The keysyms of the program's own keys, each once, in the order of the key
// list (so that each keeps its code whatever characters join the map), the
// modifiers first. Other virtual keyboards number their keys from the
// first code too (wtype's first key is code 9), and on a busy sway session
// a key of such a keyboard was read under this keyboard's map just after
// this one typed: with Backspace at code 9, the Shift of the user's tool
// deleted the last character typed. The low codes hold modifiers, which
// edit nothing whichever map reads them.
const std::vector<unsigned long>& base_keysyms() {
    static const std::vector<unsigned long> all = [] {
        std::vector<unsigned long> out;
        std::set<unsigned long> seen;
        const auto add = [&](unsigned long ks) {
            if (seen.insert(ks).second) out.push_back(ks);
        };
        for (bool modifiers : {true, false})
            for (std::size_t i = 0; i < kKeyCount; ++i) {
                const auto k = static_cast<Key>(i);
                for (auto ks : {keysym_of_key(k), other_side(k)})
                    if (ks && (modifier_mask(*ks) != 0) == modifiers) add(*ks);
            }
        return out;
    }();
    return all;
}

std::string keysym_name(unsigned long ks) {
    char name[64];
    if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(ks), name, sizeof name) <= 0) return "NoSymbol";
    return name;
}

// The lower-case letter keysyms a..z, whose keys type the capital on the
// second level.
bool is_letter(unsigned long ks) { return ks >= 'a' && ks <= 'z'; }

// The owner of a Wayland connection to the compositor and its globals.
struct Globals {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
    zwlr_data_control_manager_v1* clipboard = nullptr;

    static Result<std::unique_ptr<Globals>> connect() {
        auto g = std::make_unique<Globals>();
        g->display = wl_display_connect(nullptr);
        if (!g->display) return fail("no Wayland display to connect to", std::string(errc::unavailable));
        wl_registry* reg = wl_display_get_registry(g->display);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
                auto* self = static_cast<Globals*>(data);
                if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !self->keyboards)
                    self->keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
                        wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
                else if (std::strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->clipboard)
                    self->clipboard = static_cast<zwlr_data_control_manager_v1*>(
                        wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
                else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !self->seat)
                    self->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, std::min(version, 1u)));
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(reg, &listener, g.get());
        const int rt = wl_display_roundtrip(g->display);
        wl_registry_destroy(reg);
        if (rt < 0) return fail("the Wayland display did not answer", std::string(errc::unavailable));
        if (!g->seat) return fail("the compositor names no seat", std::string(errc::unavailable));
        return g;
    }
    ~Globals() {
        if (keyboards) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboards));
        if (clipboard) zwlr_data_control_manager_v1_destroy(clipboard);
        if (seat) wl_seat_destroy(seat);
        if (display) wl_display_disconnect(display);
    }
};

// ---------------------------------------------------------------- keys

// The keymap the virtual keyboard sends, in xkb's text form: the program's
// keys at fixed codes, then the `extra` keysyms one a key.
std::string virtual_keymap_text(std::span<const unsigned long> extra) {
    std::vector<unsigned long> all = base_keysyms();
    for (auto ks : extra) all.push_back(ks);
    std::string codes, symbols;
    std::map<std::string, std::vector<std::string>> mods;
    unsigned code = 9;
    for (auto ks : all) {
        const std::string name = "<I" + std::to_string(code) + ">";
        codes += "    " + name + " = " + std::to_string(code) + ";\n";
        const std::string sym = keysym_name(ks);
        if (is_letter(ks))
            symbols += "    key " + name + " { [ " + sym + ", " + keysym_name(ks - 'a' + 'A') + " ] };\n";
        else if (ks != kVoidSymbol)
            symbols += "    key " + name + " { [ " + sym + " ] };\n";
        switch (modifier_mask(ks)) {
            case kShiftMask: mods["Shift"].push_back(name); break;
            case kControlMask: mods["Control"].push_back(name); break;
            case kMod1Mask: mods["Mod1"].push_back(name); break;
            case kMod4Mask: mods["Mod4"].push_back(name); break;
            default: break;
        }
        ++code;
    }
    for (const auto& [mod, keys] : mods) {
        symbols += "    modifier_map " + mod + " { ";
        for (std::size_t i = 0; i < keys.size(); ++i) symbols += (i ? ", " : "") + keys[i];
        symbols += " };\n";
    }
    return "xkb_keymap {\n  xkb_keycodes \"tarnwick\" {\n    minimum = 8;\n    maximum = " +
           std::to_string(std::max(code, 9u) + 1) + ";\n" + codes +
           "  };\n  xkb_types \"tarnwick\" { include \"complete\" };\n"
           "  xkb_compatibility \"tarnwick\" { include \"complete\" };\n  xkb_symbols \"tarnwick\" {\n" +
           symbols + "  };\n};\n";
}


class VirtualKeyboard final : public Input {
public:
    static Result<std::shared_ptr<VirtualKeyboard>> open() {
        auto g = Globals::connect();
        if (!g) return std::unexpected(g.error());
        if (!(*g)->keyboards) return fail("this compositor offers no virtual keyboard", std::string(errc::unavailable));
        auto k = std::shared_ptr<VirtualKeyboard>(new VirtualKeyboard(std::move(*g)));
        k->kb_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(k->g_->keyboards, k->g_->seat);
        {
            MutexLock l(k->mu_);
            if (auto ok = k->upload_locked({}); !ok) return std::unexpected(ok.error());
        }
        if (wl_display_roundtrip(k->g_->display) < 0)
            return fail("the compositor refused this program a virtual keyboard", std::string(errc::access_denied));
        return k;
    }

    ~VirtualKeyboard() override {
        if (kb_) zwp_virtual_keyboard_v1_destroy(kb_);
        if (g_->display) wl_display_flush(g_->display);
    }

    Result<std::size_t> send_input(std::span<const KeyRecord> records) override {
        auto steps = key_steps(records);
        if (!steps) return std::unexpected(steps.error());
        MutexLock l(mu_);
        if (dead_) return fail("the Wayland display went away", std::string(errc::session_ended));
        for (const KeyStep& s : *steps) {
            const unsigned long ks = s.unicode ? keysym_of_code_point(s.code_point) : s.keysym;
            auto code = code_locked(ks);
            if (!code) {
                // A character the keymap lacks: a map with it, its keys
                // before it delivered under the map they were sent with.
                std::vector<unsigned long> extra = extra_;
                if (base_keysyms().size() + extra.size() >= kMaxKeys) extra.clear();
                extra.push_back(ks);
                if (auto ok = upload_locked(std::move(extra)); !ok) return std::unexpected(ok.error());
                code = code_locked(ks);
                if (!code) return fail("the keymap could not take a character", std::string(errc::unavailable));
            }
            if (s.up) {
                // A release of a key this keyboard does not hold reaches no
                // one: the user's own keys are not this keyboard's.
                if (!down_.erase(*code)) continue;
            } else {
                down_.insert(*code);
            }
            zwp_virtual_keyboard_v1_key(kb_, now_ms(), *code - 8, s.up ? WL_KEYBOARD_KEY_STATE_RELEASED
                                                                       : WL_KEYBOARD_KEY_STATE_PRESSED);
            if (const auto m = modifier_mask(ks)) {
                mods_ = s.up ? (mods_ & ~m) : (mods_ | m);
                // Both sides of a modifier share its bit: a side still down
                // keeps it.
                for (unsigned code_down : down_)
                    if (auto it = keysym_at_.find(code_down); it != keysym_at_.end()) mods_ |= modifier_mask(it->second);
                zwp_virtual_keyboard_v1_modifiers(kb_, mods_, 0, 0, 0);
            }
        }
        // Once the compositor has answered, every key has gone to the
        // focused window.
        if (wl_display_roundtrip(g_->display) < 0) {
            dead_ = true;
            return fail("the Wayland display went away", std::string(errc::session_ended));
        }
        return records.size();
    }

    // Keys held on this keyboard; the user's keys are not told.
    bool is_key_down(Key key) override {
        auto ks = keysym_of_key(key);
        if (!ks) return false;
        MutexLock l(mu_);
        for (unsigned c : down_)
            if (auto it = keysym_at_.find(c); it != keysym_at_.end())
                if (it->second == *ks || (other_side(key) && it->second == *other_side(key))) return true;
        return false;
    }

    Result<std::uint32_t> last_input_tick() override {
        return fail("the compositor tells no program when the user last typed", std::string(errc::unavailable));
    }
    std::uint32_t tick_count() override { return now_ms(); }
    ThreadId current_thread_id() override { return 0; }
    Result<void> watch_pointer(PointerEventProc) override {
        return fail("the compositor shows no program the pointer's buttons", std::string(errc::unavailable));
    }
    void run_pointer_watch() override {}
    void unwatch_pointer() override {}
    Result<void> end_pointer_watch(ThreadId) override {
        return fail("no pointer watch runs on Wayland", std::string(errc::not_found));
    }

private:
    static constexpr std::size_t kMaxKeys = 240;  // xkb codes 9..248

    explicit VirtualKeyboard(std::unique_ptr<Globals> g) : g_(std::move(g)) {}

    static std::uint32_t now_ms() {
        static const auto start = Clock::now();
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }

    // The code of a keysym on the first level (a typed character must not
    // land on a key whose first level is another: `A` is not the `a` key).
    std::optional<unsigned> code_locked(unsigned long ks) REQUIRES(mu_) {
        auto it = code_of_.find(ks);
        if (it == code_of_.end()) return std::nullopt;
        return it->second;
    }

    Result<void> upload_locked(std::vector<unsigned long> extra) REQUIRES(mu_) {
        const std::string text = virtual_keymap_text(extra);
        // The keymap must compile before the compositor gets it: a map it
        // refuses ends the connection.
        xkb_context* cx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!cx) return fail("no keyboard map context", std::string(errc::unavailable));
        xkb_keymap* km = xkb_keymap_new_from_string(cx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
        xkb_context_unref(cx);
        if (!km) return fail("the virtual keyboard's keymap does not compile", std::string(errc::unavailable));
        xkb_keymap_unref(km);
        const int fd = memfd_create("tarnwick-keymap", MFD_CLOEXEC);
        if (fd < 0) return fail("no memory file for the keymap", std::string(errc::unavailable));
        const std::size_t size = text.size() + 1;
        bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
        for (std::size_t at = 0; ok && at < size;) {
            const ssize_t n = pwrite(fd, text.c_str() + at, size - at, static_cast<off_t>(at));
            ok = n > 0;
            if (ok) at += static_cast<std::size_t>(n);
        }
        if (!ok) {
            close(fd);
            return fail("the keymap could not be written", std::string(errc::unavailable));
        }
        zwp_virtual_keyboard_v1_keymap(kb_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
        close(fd);
        extra_ = std::move(extra);
        code_of_.clear();
        keysym_at_.clear();
        unsigned code = 9;
        const auto place = [&](unsigned long ks) REQUIRES(mu_) {
            code_of_.emplace(ks, code);
            keysym_at_[code] = ks;
            ++code;
        };
        for (auto ks : base_keysyms()) place(ks);
        for (auto ks : extra_) place(ks);
        // Keys held across the change keep their codes (the program's keys
        // come first, in a fixed order); a character's key held across it
        // is let go with it.
        std::erase_if(down_, [&](unsigned c) REQUIRES(mu_) { return !keysym_at_.contains(c); });
        return {};
    }

    std::unique_ptr<Globals> g_;
    zwp_virtual_keyboard_v1* kb_ = nullptr;
    Mutex mu_;
    bool dead_ GUARDED_BY(mu_) = false;
    std::vector<unsigned long> extra_ GUARDED_BY(mu_);
    std::unordered_map<unsigned long, unsigned> code_of_ GUARDED_BY(mu_);
    std::unordered_map<unsigned, unsigned long> keysym_at_ GUARDED_BY(mu_);
    std::set<unsigned> down_ GUARDED_BY(mu_);
    std::uint32_t mods_ GUARDED_BY(mu_) = 0;
};


// ---------------------------------------------------------------- clipboard

// How long another program may take to hand over the clipboard's content.
constexpr auto kTransferTimeout = 1000ms;
// A session is only ever held by another thread of this process for a read
// or a write whose transfers are bounded by the time-out above.
constexpr auto kSessionWait = kTransferTimeout + 500ms;

// The types text goes by, in the order they are asked for.
const std::vector<std::string>& text_types() {
    static const std::vector<std::string> t{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
    return t;
}
bool is_text_type(const std::string& m) {
    return std::find(text_types().begin(), text_types().end(), m) != text_types().end();
}

class DataControlClipboard;

class DataControlSession final : public ClipboardSession {
public:
    DataControlSession(DataControlClipboard& cb, std::unique_lock<TimedMutex> held) : cb_(cb), held_(std::move(held)) {}
    ~DataControlSession() override;
    Result<std::string> data(ClipboardFormat format) override;
    Result<std::string> text() override;
    Result<void> empty() override;
    Result<void> set_data(ClipboardFormat format, std::string bytes) override;
    Result<void> set_text(std::string_view utf8) override;
    Result<std::vector<ClipboardFormat>> formats() override;

private:
    DataControlClipboard& cb_;
    std::unique_lock<TimedMutex> held_;
    bool emptied_ = false;
    std::map<std::string, std::string> staged_;  // by type
};

class DataControlClipboard final : public Clipboard {
public:
    static Result<std::shared_ptr<DataControlClipboard>> connect() {
        auto g = Globals::connect();
        if (!g) return std::unexpected(g.error());
        if (!(*g)->clipboard)
            return fail("this compositor offers no clipboard to programs without a window", std::string(errc::unavailable));
        auto c = std::shared_ptr<DataControlClipboard>(new DataControlClipboard(std::move(*g)));
        c->device_ = zwlr_data_control_manager_v1_get_data_device(c->g_->clipboard, c->g_->seat);
        static const zwlr_data_control_device_v1_listener device_listener = {
            [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                static_cast<DataControlClipboard*>(d)->new_offer(offer);
            },
            [](void* d, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                static_cast<DataControlClipboard*>(d)->selection(offer);
            },
            [](void* d, zwlr_data_control_device_v1*) { static_cast<DataControlClipboard*>(d)->dead_ = true; },
            [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                // Bound at version 1: no primary selection comes; one that
                // did is not ours to keep.
                if (offer) zwlr_data_control_offer_v1_destroy(offer);
            },
        };
        zwlr_data_control_device_v1_add_listener(c->device_, &device_listener, c.get());
        // The selection as it stands comes in the first answer.
        if (wl_display_roundtrip(c->g_->display) < 0)
            return fail("the compositor ended the clipboard connection", std::string(errc::unavailable));
        c->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (c->wake_ < 0) return fail("no wake-up for the clipboard", std::string(errc::unavailable));
        c->thread_ = std::thread([raw = c.get()] {
            name_this_thread("wl-clipboard");
            raw->run();
        });
        return c;
    }

    ~DataControlClipboard() override {
        if (thread_.joinable()) {
            stop_ = true;
            poke();
            thread_.join();
        }
        // Each ends within its send's patience.
        for (auto& s : senders_) s.thread.join();
        if (wake_ >= 0) close(wake_);
        for (auto& [offer, _] : offers_) zwlr_data_control_offer_v1_destroy(offer);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
    }

    std::uint32_t sequence_number() override { return dead_ ? 0 : seq_.load(); }

    void notify_changes(std::function<void()> changed) override {
        MutexLock g(listener_mu_);
        listener_ = std::move(changed);
    }

    ClipboardFormat register_format(std::string_view name) override {
        if (name.empty()) return 0;
        return number_of(type_of_name(name));
    }

    bool is_format_available(ClipboardFormat format) override {
        MutexLock g(mu_);
        for (const auto& t : types_of(format))
            if (std::find(current_types_.begin(), current_types_.end(), t) != current_types_.end()) return true;
        return false;
    }

    Result<std::unique_ptr<ClipboardSession>> open() override {
        std::unique_lock held(session_mu_, kSessionWait);
        if (!held.owns_lock()) return fail("the clipboard is open elsewhere", std::string(errc::busy));
        if (dead_) return fail("the compositor ended the clipboard", std::string(errc::unavailable));
        return std::unique_ptr<ClipboardSession>(std::make_unique<DataControlSession>(*this, std::move(held)));
    }

    // ---- used by sessions

    // The bytes of one format as the selection's owner hands them over; the
    // text format as UTF-16 with a final NUL, as callers expect it.
    Result<std::string> read_format(ClipboardFormat format) {
        std::vector<std::string> offered;
        {
            MutexLock g(mu_);
            offered = current_types_;
            if (!current_) return fail("the clipboard is empty", std::string(errc::not_found));
        }
        for (const auto& t : types_of(format)) {
            if (std::find(offered.begin(), offered.end(), t) == offered.end()) continue;
            auto bytes = receive(t);
            if (!bytes) return std::unexpected(bytes.error());
            if (format != unicode_text_format) return *bytes;
            std::string utf8;
            if (t == "STRING")
                for (unsigned char ch : *bytes) text::append_utf8(utf8, ch);
            else
                utf8 = text::from_utf8_lossy(*bytes);
            return clipboard_utf8_to_utf16le_nul(utf8);
        }
        return fail("the clipboard holds no such format", std::string(errc::not_found));
    }

    Result<std::vector<ClipboardFormat>> list_formats() {
        std::vector<std::string> offered;
        {
            MutexLock g(mu_);
            offered = current_types_;
        }
        std::vector<ClipboardFormat> out;
        bool text_seen = false;
        for (const auto& t : offered) {
            if (is_text_type(t)) {
                if (!text_seen) out.push_back(unicode_text_format);
                text_seen = true;
                continue;
            }
            out.push_back(number_of(t));
        }
        return out;
    }

    std::string type_of(ClipboardFormat format) { return types_of(format).front(); }

    // Takes the selection with these types' bytes; returns once the
    // compositor has it (or the time is up), so that a paste sent next,
    // through another connection, finds it there.
    void publish(std::map<std::string, std::string> types) {
        // Our own change counts at once, and its echo from the compositor
        // is not counted again.
        bump();
        auto done = std::make_shared<std::promise<void>>();
        auto taken = done->get_future();
        post([this, done, types = std::move(types)]() mutable {
            auto* src = zwlr_data_control_manager_v1_create_data_source(g_->clipboard);
            static const zwlr_data_control_source_v1_listener l = {
                [](void* d, zwlr_data_control_source_v1* s, const char* type, int32_t fd) {
                    static_cast<DataControlClipboard*>(d)->send(s, type, fd);
                },
                [](void* d, zwlr_data_control_source_v1* s) { static_cast<DataControlClipboard*>(d)->cancelled(s); },
            };
            zwlr_data_control_source_v1_add_listener(src, &l, this);
            for (const auto& [t, _] : types) zwlr_data_control_source_v1_offer(src, t.c_str());
            {
                MutexLock g(mu_);
                owned_ = std::make_shared<const std::map<std::string, std::string>>(std::move(types));
            }
            zwlr_data_control_device_v1_set_selection(device_, src);
            if (source_) zwlr_data_control_source_v1_destroy(source_);
            source_ = src;
            ++echoes_;
            // The compositor's answer comes after it took the selection and
            // told every program of it.
            if (wl_display_roundtrip(g_->display) < 0) dead_ = true;
            done->set_value();
        });
        (void)taken.wait_for(kTransferTimeout);
    }

private:
    explicit DataControlClipboard(std::unique_ptr<Globals> g) : g_(std::move(g)) {}

    static std::string type_of_name(std::string_view name) {
        if (name == exclude_from_monitor_format) return password_manager_hint_target;
        if (name == html_format) return "text/html";
        if (name == "Rich Text Format") return "text/rtf";
        return std::string(name);
    }

    ClipboardFormat number_of(const std::string& type) {
        if (is_text_type(type)) return unicode_text_format;
        MutexLock g(names_mu_);
        auto it = numbers_.find(type);
        if (it != numbers_.end()) return it->second;
        const auto n = static_cast<ClipboardFormat>(0xC000 + names_.size());
        numbers_.emplace(type, n);
        names_.push_back(type);
        return n;
    }

    std::vector<std::string> types_of(ClipboardFormat format) {
        if (format == unicode_text_format) return text_types();
        MutexLock g(names_mu_);
        if (format >= 0xC000 && format - 0xC000 < names_.size()) return {names_[format - 0xC000]};
        return {"application/x-tarnwick-format-" + std::to_string(format)};
    }

    // ---- the connection's thread

    void post(std::function<void()> task) {
        {
            MutexLock g(tasks_mu_);
            tasks_.push_back(std::move(task));
        }
        poke();
    }
    void poke() {
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void run() {
        const int fd = wl_display_get_fd(g_->display);
        while (!stop_) {
            std::deque<std::function<void()>> tasks;
            {
                MutexLock g(tasks_mu_);
                tasks.swap(tasks_);
            }
            for (auto& t : tasks) t();
            while (wl_display_prepare_read(g_->display) != 0) wl_display_dispatch_pending(g_->display);
            if (wl_display_flush(g_->display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(g_->display);
                dead_ = true;
                break;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                wl_display_cancel_read(g_->display);
                continue;
            }
            if (p[1].revents) {
                std::uint64_t n = 0;
                (void)!read(wake_, &n, sizeof n);
            }
            if (p[0].revents & (POLLERR | POLLHUP)) {
                wl_display_cancel_read(g_->display);
                dead_ = true;
                break;
            }
            if (p[0].revents & POLLIN) {
                if (wl_display_read_events(g_->display) < 0) {
                    dead_ = true;
                    break;
                }
            } else {
                wl_display_cancel_read(g_->display);
            }
            wl_display_dispatch_pending(g_->display);
        }
        // Requests that wait on the thread are answered: it is gone.
        MutexLock g(tasks_mu_);
        for (auto& t : tasks_) t();
        tasks_.clear();
    }

    void new_offer(zwlr_data_control_offer_v1* offer) {
        static const zwlr_data_control_offer_v1_listener l = {
            [](void* d, zwlr_data_control_offer_v1* o, const char* type) {
                auto* self = static_cast<DataControlClipboard*>(d);
                if (auto it = self->offers_.find(o); it != self->offers_.end() && type) it->second.emplace_back(type);
            },
        };
        offers_.emplace(offer, std::vector<std::string>{});
        zwlr_data_control_offer_v1_add_listener(offer, &l, this);
    }

    void selection(zwlr_data_control_offer_v1* offer) {
        std::vector<std::string> types;
        if (offer)
            if (auto it = offers_.find(offer); it != offers_.end()) types = it->second;
        // Every earlier offer is done with.
        for (auto it = offers_.begin(); it != offers_.end();) {
            if (it->first != offer) {
                zwlr_data_control_offer_v1_destroy(it->first);
                it = offers_.erase(it);
            } else {
                ++it;
            }
        }
        {
            MutexLock g(mu_);
            current_ = offer;
            current_types_ = std::move(types);
        }
        if (echoes_ > 0) {
            --echoes_;
            return;
        }
        bump();
    }

    void send(zwlr_data_control_source_v1* src, const char* type, int32_t fd) {
        std::shared_ptr<const std::map<std::string, std::string>> owned;
        {
            MutexLock g(mu_);
            if (src == source_) owned = owned_;
        }
        if (!owned || !type) {
            close(fd);
            return;
        }
        auto it = owned->find(type);
        if (it == owned->end()) {
            close(fd);
            return;
        }
        // The reader may take its time: the bytes go out beside the
        // connection's thread, each send with a bounded patience; the
        // clipboard's end waits for those still going.
        std::erase_if(senders_, [](Sender& s) {
            if (!s.done->load()) return false;
            s.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread sender([owned, bytes = &it->second, fd, done] {
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            std::size_t at = 0;
            const auto deadline = Clock::now() + 5s;
            while (at < bytes->size() && Clock::now() < deadline) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 200) <= 0) continue;
                const ssize_t n = write(fd, bytes->data() + at, bytes->size() - at);
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) at += static_cast<std::size_t>(n);
            }
            close(fd);
            done->store(true);
        });
        senders_.push_back({std::move(sender), std::move(done)});
    }

    void cancelled(zwlr_data_control_source_v1* src) {
        if (src == source_) {
            source_ = nullptr;
            MutexLock g(mu_);
            owned_.reset();
        }
        zwlr_data_control_source_v1_destroy(src);
    }

    // Asks the owner for one type's bytes, through a pipe read here.
    Result<std::string> receive(const std::string& type) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe for the clipboard", std::string(errc::unavailable));
        auto asked = std::make_shared<std::atomic<int>>(0);  // 1 asked, -1 nothing to ask
        post([this, type, wfd = fds[1], asked] {
            zwlr_data_control_offer_v1* offer = nullptr;
            {
                MutexLock g(mu_);
                offer = current_;
            }
            if (offer) zwlr_data_control_offer_v1_receive(offer, type.c_str(), wfd);
            wl_display_flush(g_->display);
            close(wfd);
            asked->store(offer ? 1 : -1);
        });
        std::string out;
        const auto deadline = Clock::now() + kTransferTimeout;
        char buf[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                close(fds[0]);
                return fail("the clipboard's owner did not answer in time", std::string(errc::timeout));
            }
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > (64u << 20)) {
                close(fds[0]);
                return fail("the clipboard's content is too large", std::string(errc::invalid_argument));
            }
        }
        close(fds[0]);
        if (asked->load() < 0) return fail("the clipboard is empty", std::string(errc::not_found));
        return out;
    }

    void bump() {
        if (++seq_ == 0) ++seq_;  // 0 would mean "no clipboard"
        MutexLock g(listener_mu_);
        if (listener_) listener_();
    }

    std::unique_ptr<Globals> g_;
    zwlr_data_control_device_v1* device_ = nullptr;
    // Of the connection's thread alone.
    zwlr_data_control_source_v1* source_ = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
    int echoes_ = 0;

    int wake_ = -1;
    std::thread thread_;
    // The sends of the clipboard's text to readers: of the connection's
    // thread alone while it runs, joined once it has ended.
    struct Sender {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Sender> senders_;
    std::atomic<bool> stop_{false}, dead_{false};
    std::atomic<std::uint32_t> seq_{1};
    Mutex mu_;
    zwlr_data_control_offer_v1* current_ GUARDED_BY(mu_) = nullptr;
    std::vector<std::string> current_types_ GUARDED_BY(mu_);
    std::shared_ptr<const std::map<std::string, std::string>> owned_ GUARDED_BY(mu_);
    Mutex tasks_mu_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(tasks_mu_);
    Mutex names_mu_;
    std::map<std::string, ClipboardFormat> numbers_ GUARDED_BY(names_mu_);
    std::vector<std::string> names_ GUARDED_BY(names_mu_);
    Mutex listener_mu_;
    std::function<void()> listener_ GUARDED_BY(listener_mu_);
    // Held by the open session, which the analysis cannot follow; it guards
    // no field.
    TimedMutex session_mu_;
};

DataControlSession::~DataControlSession() {
    if (emptied_) cb_.publish(std::move(staged_));
}

Result<std::string> DataControlSession::data(ClipboardFormat format) {
    if (emptied_) {
        auto it = staged_.find(cb_.type_of(format));
        if (it == staged_.end()) return fail("the clipboard holds no such format", std::string(errc::not_found));
        return format == unicode_text_format ? clipboard_utf8_to_utf16le_nul(it->second) : it->second;
    }
    return cb_.read_format(format);
}

Result<std::string> DataControlSession::text() {
    auto d = data(unicode_text_format);
    if (!d) return std::unexpected(d.error());
    return clipboard_utf16le_to_utf8(*d);
}

Result<std::vector<ClipboardFormat>> DataControlSession::formats() {
    if (!emptied_) return cb_.list_formats();
    std::vector<ClipboardFormat> out;
    bool text_seen = false;
    for (const auto& [type, _] : staged_) {
        const auto n = cb_.register_format(type);
        if (n == unicode_text_format && std::exchange(text_seen, true)) continue;
        out.push_back(n);
    }
    return out;
}

Result<void> DataControlSession::empty() {
    emptied_ = true;
    staged_.clear();
    return {};
}

Result<void> DataControlSession::set_data(ClipboardFormat format, std::string bytes) {
    if (!emptied_) return fail("the clipboard must be emptied before it is written", std::string(errc::access_denied));
    if (format == 0) return fail("format 0 is no format", std::string(errc::invalid_argument));
    if (format == unicode_text_format) return set_text(clipboard_utf16le_to_utf8(bytes));
    staged_[cb_.type_of(format)] = std::move(bytes);
    return {};
}

Result<void> DataControlSession::set_text(std::string_view utf8) {
    if (!emptied_) return fail("the clipboard must be emptied before it is written", std::string(errc::access_denied));
    std::string t = text::from_utf8_lossy(utf8);
    if (auto nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
    for (const auto& type : text_types()) {
        if (type != "STRING") {
            staged_[type] = t;
            continue;
        }
        std::string latin;
        for (char32_t c : text::to_u32(t)) latin.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        staged_[type] = latin;
    }
    return {};
}

}  // namespace

std::string virtual_keyboard_keymap(std::span<const unsigned long> extra) { return virtual_keymap_text(extra); }

Result<std::shared_ptr<Clipboard>> open_wayland_clipboard() {
    auto c = DataControlClipboard::connect();
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<Clipboard>(*c);
}

Result<std::shared_ptr<Input>> open_wayland_keyboard() {
    auto k = VirtualKeyboard::open();
    if (!k) return std::unexpected(k.error());
    return std::shared_ptr<Input>(*k);
}

}  // namespace tarnwick::platform::linux_backend
