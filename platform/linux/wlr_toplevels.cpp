#include "platform/linux/wlr_toplevels.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "platform/errors.h"
#include "platform/linux/focused_window.h"
#include "platform/linux/proc.h"
#include "platform/linux/wayland_events.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace tarnwick::platform::linux_backend {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// One window as the compositor last told it complete (at its done event),
// and what has come since.
struct Toplevel {
    WindowHandle id = no_window;
    std::string title, app;
    bool activated = false;
    ProcessId pid = 0;
    std::optional<std::string> next_title, next_app;
    std::optional<bool> next_activated;
};

class WlrToplevels final : public FocusedWindowDesktop {
public:
    static Result<std::shared_ptr<WlrToplevels>> open() {
        auto t = std::shared_ptr<WlrToplevels>(new WlrToplevels());
        t->display_ = wl_display_connect(nullptr);
        if (!t->display_) return fail("no Wayland display to connect to", std::string(errc::unavailable));
        wl_registry* reg = wl_display_get_registry(t->display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
                auto* self = static_cast<WlrToplevels*>(data);
                if (std::strcmp(iface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !self->manager_)
                    self->manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                        r, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(reg, &listener, t.get());
        const int rt = wl_display_roundtrip(t->display_);
        wl_registry_destroy(reg);
        if (rt < 0) return fail("the Wayland display did not answer", std::string(errc::unavailable));
        if (!t->manager_)
            return fail("this compositor offers no foreign-toplevel manager", std::string(errc::unavailable));
        static const zwlr_foreign_toplevel_manager_v1_listener manager_listener = {
            [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
                static_cast<WlrToplevels*>(data)->add(h);
            },
            [](void* data, zwlr_foreign_toplevel_manager_v1*) { static_cast<WlrToplevels*>(data)->finished(); },
        };
        zwlr_foreign_toplevel_manager_v1_add_listener(t->manager_, &manager_listener, t.get());
        // The windows there are now, each told whole, before the first
        // question.
        if (wl_display_roundtrip(t->display_) < 0 || wl_display_roundtrip(t->display_) < 0)
            return fail("the Wayland display did not answer", std::string(errc::unavailable));
        if (auto ok = t->events_.start(t->display_, "wlr-toplevels"); !ok) return std::unexpected(ok.error());
        return t;
    }

    ~WlrToplevels() override {
        events_.stop();
        {
            MutexLock l(mu_);
            for (auto& [h, t] : windows_) zwlr_foreign_toplevel_handle_v1_destroy(h);
            windows_.clear();
        }
        if (manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
        if (display_) wl_display_disconnect(display_);
    }

protected:
    std::optional<FocusedView> focused_view() override {
        MutexLock l(mu_);
        for (const auto& [h, t] : windows_)
            if (t.id == active_) return FocusedView{t.id, t.title, t.app, t.pid, Rect{}};
        return std::nullopt;
    }
    std::optional<std::string> gone_reason() const override {
        if (finished_ || events_.gone()) return std::string("the compositor's window list ended");
        return std::nullopt;
    }

private:
    WlrToplevels() : FocusedWindowDesktop("the compositor") {}

    void add(zwlr_foreign_toplevel_handle_v1* h) {
        static const zwlr_foreign_toplevel_handle_v1_listener handle_listener = {
            [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
                static_cast<WlrToplevels*>(data)->titled(h, title);
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
                static_cast<WlrToplevels*>(data)->named(h, app_id);
            },
            [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
            [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
            [](void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
                bool activated = false;
                const auto* s = static_cast<const uint32_t*>(states->data);
                for (std::size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
                    if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
                static_cast<WlrToplevels*>(data)->stated(h, activated);
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* h) { static_cast<WlrToplevels*>(data)->done(h); },
            [](void* data, zwlr_foreign_toplevel_handle_v1* h) { static_cast<WlrToplevels*>(data)->closed(h); },
            [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
        };
        zwlr_foreign_toplevel_handle_v1_add_listener(h, &handle_listener, this);
        MutexLock l(mu_);
        windows_[h].id = ++last_id_;
    }
    void titled(zwlr_foreign_toplevel_handle_v1* h, const char* title) {
        MutexLock l(mu_);
        windows_[h].next_title = title ? title : "";
    }
    void named(zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
        MutexLock l(mu_);
        windows_[h].next_app = app_id ? app_id : "";
    }
    void stated(zwlr_foreign_toplevel_handle_v1* h, bool activated) {
        MutexLock l(mu_);
        windows_[h].next_activated = activated;
    }
    // A batch of changes is whole: it takes effect at once.
    void done(zwlr_foreign_toplevel_handle_v1* h) {
        std::optional<std::string> new_app;
        {
            MutexLock l(mu_);
            auto& t = windows_[h];
            if (t.next_title) t.title = std::move(*t.next_title);
            if (t.next_app && *t.next_app != t.app) new_app = t.app = *t.next_app;
            if (t.next_activated) {
                t.activated = *t.next_activated;
                if (t.activated) active_ = t.id;
                else if (active_ == t.id) active_ = no_window;
            }
            t.next_title.reset();
            t.next_app.reset();
            t.next_activated.reset();
        }
        if (!new_app) return;
        // The program behind the app id, read outside the lock (a walk of
        // /proc).
        const ProcessId pid = process_of_app(*new_app, getuid());
        MutexLock l(mu_);
        if (auto it = windows_.find(h); it != windows_.end() && it->second.app == *new_app) it->second.pid = pid;
    }
    void closed(zwlr_foreign_toplevel_handle_v1* h) {
        {
            MutexLock l(mu_);
            auto it = windows_.find(h);
            if (it != windows_.end()) {
                if (active_ == it->second.id) active_ = no_window;
                windows_.erase(it);
            }
        }
        zwlr_foreign_toplevel_handle_v1_destroy(h);
    }
    void finished() { finished_ = true; }

    wl_display* display_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::atomic<bool> finished_{false};
    WaylandEventThread events_;
    Mutex mu_;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> windows_ GUARDED_BY(mu_);
    WindowHandle active_ GUARDED_BY(mu_) = no_window;
    WindowHandle last_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace

Result<std::shared_ptr<Desktop>> open_wlr_toplevels() {
    auto t = WlrToplevels::open();
    if (!t) return std::unexpected(t.error());
    return std::shared_ptr<Desktop>(*t);
}

ProcessId process_of_app(std::string_view app_id, uid_t uid, const fs::path& proc_root) {
    if (app_id.empty()) return 0;
    const std::string whole = lower(app_id);
    const auto dot = whole.rfind('.');
    const std::string last = dot == std::string::npos ? whole : whole.substr(dot + 1);
    const auto names = [&](std::string_view name) {
        const std::string n = lower(name);
        return !n.empty() && (n == whole || n == last);
    };
    struct Match {
        ProcessId pid = 0, parent = 0;
        unsigned long long start = 0;
    };
    std::vector<Match> matches;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.size() > 9 ||
            !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        struct stat st {};
        if (stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        bool match = false;
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        if (!link_ec) {
            std::string file = exe.filename().string();
            if (constexpr std::string_view deleted = " (deleted)"; file.ends_with(deleted))
                file.resize(file.size() - deleted.size());
            match = names(file);
        }
        if (!match)
            if (auto comm = read_file(it->path() / "comm")) {
                std::string c = *comm;
                while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
                match = names(c);
            }
        if (!match) continue;
        Match m;
        m.pid = static_cast<ProcessId>(std::stoul(entry));
        if (auto line = read_file(it->path() / "stat")) {
            const auto f = stat_fields(*line);
            // Fields 4 (the parent) and 22 (the start in clock ticks since
            // boot) of the line.
            if (f.size() > 1) m.parent = static_cast<ProcessId>(std::strtoul(std::string(f[1]).c_str(), nullptr, 10));
            if (f.size() > 19) m.start = std::strtoull(std::string(f[19]).c_str(), nullptr, 10);
        }
        matches.push_back(m);
    }
    // A program's own helpers (a browser's content processes) run the same
    // program file: the window is the one started by something else's, whose
    // command line says how the user started it (a private browser).
    ProcessId best = 0;
    unsigned long long best_start = 0;
    for (const auto& m : matches) {
        if (std::any_of(matches.begin(), matches.end(), [&](const Match& o) { return o.pid == m.parent; })) continue;
        if (best == 0 || m.start > best_start || (m.start == best_start && m.pid > best)) {
            best = m.pid;
            best_start = m.start;
        }
    }
    return best;
}

}  // namespace tarnwick::platform::linux_backend
