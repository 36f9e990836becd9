#include "platform/linux/kwin_windows.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/errors.h"
#include "platform/linux/focused_window.h"

namespace tarnwick::platform::linux_backend {

namespace {

constexpr const char* kKwin = "org.kde.KWin";
constexpr const char* kObjectPath = "/io/tarnwick/ActiveWindow";
constexpr const char* kInterface = "io.tarnwick.ActiveWindow";
constexpr const char* kPluginName = "tarnwick-active-window";
// A report larger than this is no window's.
constexpr std::size_t kMaxReport = 64 * 1024;

constexpr const char* kIntrospection =
    "<node><interface name='io.tarnwick.ActiveWindow'>"
    "<method name='Activated'><arg type='s' name='report' direction='in'/></method>"
    "</interface></node>";

// KWin 5 names the signal and property after "clients", KWin 6 after
// "windows"; both give a window's caption, class, process, id and frame.
// Everything is sent as one JSON text, so that no number's D-Bus type
// depends on how the script engine converts it.
constexpr const char* kScript = R"js(
(function () {
    var service = "@SERVICE@";
    function send(w) {
        var r = { id: "", caption: "", app: "", pid: 0, x: 0, y: 0, width: 0, height: 0 };
        if (w) {
            var g = w.frameGeometry || {};
            r = { id: String(w.internalId), caption: String(w.caption || ""),
                  app: String(w.resourceClass || ""), pid: Number(w.pid) || 0,
                  x: Number(g.x) || 0, y: Number(g.y) || 0,
                  width: Number(g.width) || 0, height: Number(g.height) || 0 };
        }
        callDBus(service, "@PATH@", "@INTERFACE@", "Activated", JSON.stringify(r));
    }
    var watched = null;
    function captionChanged() { send(watched); }
    function activated(w) {
        if (watched && watched.captionChanged) {
            try { watched.captionChanged.disconnect(captionChanged); } catch (e) {}
        }
        watched = w || null;
        if (watched && watched.captionChanged) watched.captionChanged.connect(captionChanged);
        send(watched);
    }
    (workspace.windowActivated || workspace.clientActivated).connect(activated);
    activated(workspace.activeWindow || workspace.activeClient);
})();
)js";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// A handle below the bits the Wayland desktop tags its sides with, the
// same for one window all along.
WindowHandle handle_of(const std::string& id) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    h &= (WindowHandle{1} << 40) - 1;
    return h == 0 ? 1 : h;
}

std::string error_text(GError* e) {
    std::string m = e && e->message ? e->message : "no answer";
    if (e) g_error_free(e);
    return m;
}

class KwinWindows final : public FocusedWindowDesktop {
public:
    static Result<std::shared_ptr<KwinWindows>> open() {
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!address) return fail("no session bus: " + error_text(e), std::string(errc::unavailable));
        // A connection of its own: its name is the one the script calls,
        // and it ends with this object.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        g_free(address);
        if (!bus) return fail("the session bus does not answer: " + error_text(e), std::string(errc::unavailable));
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        auto k = std::shared_ptr<KwinWindows>(new KwinWindows(bus));
        if (auto ok = k->start(); !ok) return std::unexpected(ok.error());
        return k;
    }

    ~KwinWindows() override {
        // A newer one of this process (the daemon opening its session anew
        // before this one ends) loaded the script under the same name: it
        // stays for that one.
        if (loaded_ && latest_.load() == generation_) {
            GVariant* r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting",
                                                      "unloadScript", g_variant_new("(s)", kPluginName), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        if (thread_.joinable()) {
            stop_ = true;
            g_main_context_wakeup(context_);
            thread_.join();
        }
        if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
        if (owner_watch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, owner_watch_);
        if (!script_.empty()) {
            std::error_code ec;
            std::filesystem::remove(script_, ec);
        }
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_context_unref(context_);
    }

protected:
    std::optional<FocusedView> focused_view() override {
        MutexLock l(mu_);
        if (!active_) return std::nullopt;
        return FocusedView{handle_of(active_->id), active_->caption, active_->app, active_->pid, active_->rect};
    }
    std::optional<std::string> gone_reason() const override {
        if (gone_) return std::string("KWin left the session bus");
        return std::nullopt;
    }

private:
    explicit KwinWindows(GDBusConnection* bus)
        : FocusedWindowDesktop("KWin"), bus_(bus), context_(g_main_context_new()) {}

    Result<void> start() {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kKwin),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
        if (!r) return fail("no KWin on the session bus: " + error_text(e), std::string(errc::unavailable));
        const gchar* owner = nullptr;
        g_variant_get(r, "(&s)", &owner);
        kwin_ = owner;
        g_variant_unref(r);
        const gchar* self = g_dbus_connection_get_unique_name(bus_);
        const std::string me = self ? self : "";
        // A bus's own name for a connection (":1.42"): nothing else goes
        // into the script's text.
        if (me.size() < 2 || me[0] != ':' ||
            me.find_first_not_of("0123456789.", 1) != std::string::npos)
            return fail("the session bus gave this connection no name", std::string(errc::unavailable));

        // The object and the watch on KWin's name answer on this object's
        // own thread, in its own context.
        g_main_context_push_thread_default(context_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&KwinWindows::on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this,
                                                          nullptr, &e);
        g_dbus_node_info_unref(node);
        owner_watch_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kKwin,
            G_DBUS_SIGNAL_FLAGS_NONE, &KwinWindows::on_owner_changed, this, nullptr);
        g_main_context_pop_thread_default(context_);
        if (registration_ == 0) return fail("no object for KWin to call: " + error_text(e), std::string(errc::unavailable));
        thread_ = std::thread([this] {
            name_this_thread("kwin-windows");
            g_main_context_push_thread_default(context_);
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });

        // The script, in the user's own runtime folder.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || *runtime != '/') return fail("no runtime folder for KWin's script", std::string(errc::unavailable));
        const std::filesystem::path dir = std::filesystem::path(runtime) / "tarnwick";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec || chmod(dir.c_str(), 0700) != 0)
            return fail("no folder for KWin's script in " + std::string(runtime), std::string(errc::unavailable));
        std::string text = kScript;
        replace_all(text, "@SERVICE@", me);
        replace_all(text, "@PATH@", kObjectPath);
        replace_all(text, "@INTERFACE@", kInterface);
        const std::filesystem::path file = dir / "kwin-active-window.js";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail("KWin's script could not be written to " + file.string(), std::string(errc::unavailable));
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        script_ = file;
        if (!written) return fail("KWin's script could not be written to " + file.string(), std::string(errc::unavailable));

        // One of an earlier run (a daemon that crashed) would call a name
        // that is gone: it goes first.
        r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                                        g_variant_new("(s)", kPluginName), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                        nullptr, nullptr);
        if (r) g_variant_unref(r);
        r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                        g_variant_new("(ss)", file.c_str(), kPluginName), G_VARIANT_TYPE("(i)"),
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!r) return fail("KWin did not load the script: " + error_text(e), std::string(errc::unavailable));
        gint32 id = -1;
        g_variant_get(r, "(i)", &id);
        g_variant_unref(r);
        if (id < 0) return fail("KWin refused the script", std::string(errc::unavailable));
        loaded_ = true;
        generation_ = ++latest_;
        r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "start", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!r) return fail("KWin did not start the script: " + error_text(e), std::string(errc::unavailable));
        g_variant_unref(r);
        return {};
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<KwinWindows*>(data);
        // Only KWin's script says which window is active: another program
        // could name any window, and have its time booked there.
        if (sender == nullptr || self->kwin_ != sender) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only KWin tells the active window");
            return;
        }
        if (std::string_view(method) != "Activated") {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        const gchar* text = nullptr;
        g_variant_get(params, "(&s)", &text);
        auto report = parse_kwin_report(text ? text : "");
        if (!report) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                                       "not a window report");
            return;
        }
        {
            MutexLock l(self->mu_);
            self->active_ = std::move(*report);
        }
        g_dbus_method_invocation_return_value(call, nullptr);
    }

    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer data) {
        auto* self = static_cast<KwinWindows*>(data);
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (old_owner && self->kwin_ == old_owner) self->gone_ = true;
    }

    GDBusConnection* bus_;
    GMainContext* context_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Set before the thread starts; read only after.
    std::string kwin_;
    guint registration_ = 0, owner_watch_ = 0;
    std::filesystem::path script_;
    bool loaded_ = false;
    // Which load of the script this one's is, and the latest of the process.
    std::uint64_t generation_ = 0;
    static inline std::atomic<std::uint64_t> latest_{0};
    std::atomic<bool> gone_{false};
    Mutex mu_;
    std::optional<KwinReport> active_ GUARDED_BY(mu_);
};

}  // namespace

std::optional<std::optional<KwinReport>> parse_kwin_report(std::string_view json) {
    if (json.size() > kMaxReport) return std::nullopt;
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto str = [&](const char* k) -> std::optional<std::string> {
        if (!j.contains(k)) return std::string();
        if (!j[k].is_string()) return std::nullopt;
        return j[k].get<std::string>();
    };
    const auto num = [&](const char* k) -> std::optional<double> {
        if (!j.contains(k)) return 0.0;
        if (!j[k].is_number()) return std::nullopt;
        return j[k].get<double>();
    };
    auto id = str("id"), caption = str("caption"), app = str("app");
    auto pid = num("pid"), x = num("x"), y = num("y"), w = num("width"), h = num("height");
    if (!id || !caption || !app || !pid || !x || !y || !w || !h) return std::nullopt;
    if (*pid < 0 || *pid > 4194304 || *w < 0 || *h < 0) return std::nullopt;
    if (id->empty()) return std::optional<KwinReport>();
    KwinReport r;
    r.id = std::move(*id);
    r.caption = std::move(*caption);
    r.app = std::move(*app);
    r.pid = static_cast<ProcessId>(*pid);
    r.rect = Rect{*x, *y, *w, *h};
    return std::optional<KwinReport>(std::move(r));
}

Result<std::shared_ptr<Desktop>> open_kwin_windows() {
    auto k = KwinWindows::open();
    if (!k) return std::unexpected(k.error());
    return std::shared_ptr<Desktop>(*k);
}

}  // namespace tarnwick::platform::linux_backend
