#include "platform/linux/kwin_outputs.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

// Named, so that its names stay apart from the window script's where the
// build puts both files into one unit.
namespace kwin_output_script {

constexpr const char* kKwin = "org.kde.KWin";
constexpr const char* kObjectPath = "/io/tarnwick/ActiveOutput";
constexpr const char* kInterface = "io.tarnwick.ActiveOutput";
constexpr const char* kPluginName = "tarnwick-active-output";
// A report larger than this is no output's.
constexpr std::size_t kMaxReport = 4096;

constexpr const char* kIntrospection =
    "<node><interface name='io.tarnwick.ActiveOutput'>"
    "<method name='Changed'><arg type='s' name='report' direction='in'/></method>"
    "</interface></node>";

// KWin 5 gives the active output as its number, KWin 6 as an object; the
// screen area of either is its place in the layout. KWin has no signal of
// its own for the active output: the pointer's moves, the active window and
// the outputs' changes are what can change it, and each is checked, a
// report sent only when the place differs from the last one. One JSON text,
// so that no number's D-Bus type depends on the script engine.
constexpr const char* kScript = R"js(
(function () {
    var last = "";
    function send() {
        var a = workspace.clientArea(KWin.ScreenArea, workspace.activeScreen, workspace.currentDesktop);
        var r = JSON.stringify({ x: Number(a.x) || 0, y: Number(a.y) || 0,
                                 width: Number(a.width) || 0, height: Number(a.height) || 0 });
        if (r === last) return;
        last = r;
        callDBus("@SERVICE@", "@PATH@", "@INTERFACE@", "Changed", r);
    }
    var signals = ["cursorPosChanged", "windowActivated", "clientActivated", "numberScreensChanged",
                   "screensChanged", "screenResized", "virtualScreenGeometryChanged"];
    for (var i = 0; i < signals.length; ++i) {
        var s = workspace[signals[i]];
        if (s && s.connect) s.connect(send);
    }
    send();
})();
)js";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

std::string error_text(GError* e) {
    std::string m = e && e->message ? e->message : "no answer";
    if (e) g_error_free(e);
    return m;
}

class KwinFocusedOutput final : public FocusedOutput {
public:
    static Result<std::unique_ptr<KwinFocusedOutput>> open(std::function<void()> on_change) {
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
        std::unique_ptr<KwinFocusedOutput> k(new KwinFocusedOutput(bus, std::move(on_change)));
        if (auto ok = k->start(); !ok) return std::unexpected(ok.error());
        return k;
    }

    ~KwinFocusedOutput() override {
        if (loaded_) {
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
        if (!script_.empty()) {
            std::error_code ec;
            std::filesystem::remove(script_, ec);
        }
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_context_unref(context_);
    }

    std::optional<Rect> focused() const override {
        MutexLock l(mu_);
        return place_;
    }

private:
    KwinFocusedOutput(GDBusConnection* bus, std::function<void()> on_change)
        : bus_(bus), context_(g_main_context_new()), on_change_(std::move(on_change)) {}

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
        if (me.size() < 2 || me[0] != ':' || me.find_first_not_of("0123456789.", 1) != std::string::npos)
            return fail("the session bus gave this connection no name", std::string(errc::unavailable));

        // The object answers on this object's own thread, in its own context.
        g_main_context_push_thread_default(context_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&KwinFocusedOutput::on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this,
                                                          nullptr, &e);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        if (registration_ == 0)
            return fail("no object for KWin to call: " + error_text(e), std::string(errc::unavailable));
        thread_ = std::thread([this] {
            name_this_thread("kwin-outputs");
            g_main_context_push_thread_default(context_);
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });

        // The script, in a folder of its own in the user's runtime folder:
        // KWin reads the script, and needs nothing else of the program's
        // (its instance lock and socket are in another).
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || *runtime != '/')
            return fail("no runtime folder for KWin's script", std::string(errc::unavailable));
        const std::filesystem::path dir = std::filesystem::path(runtime) / "tarnwick-kwin";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec || chmod(dir.c_str(), 0700) != 0)
            return fail("no folder for KWin's script in " + std::string(runtime), std::string(errc::unavailable));
        std::string text = kScript;
        replace_all(text, "@SERVICE@", me);
        replace_all(text, "@PATH@", kObjectPath);
        replace_all(text, "@INTERFACE@", kInterface);
        const std::filesystem::path file = dir / "kwin-active-output.js";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail("KWin's script could not be written to " + file.string(), std::string(errc::unavailable));
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        script_ = file;
        if (!written)
            return fail("KWin's script could not be written to " + file.string(), std::string(errc::unavailable));

        // One of an earlier run (a program that crashed) would call a name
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
        r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "start", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!r) return fail("KWin did not start the script: " + error_text(e), std::string(errc::unavailable));
        g_variant_unref(r);
        return {};
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<KwinFocusedOutput*>(data);
        // Only KWin's script says where the user works: another program
        // could send the companion anywhere.
        if (sender == nullptr || self->kwin_ != sender) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only KWin tells the active output");
            return;
        }
        if (std::string_view(method) != "Changed") {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        const gchar* text = nullptr;
        g_variant_get(params, "(&s)", &text);
        auto place = parse_kwin_output_report(text ? text : "");
        if (!place) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                                       "not an output report");
            return;
        }
        bool moved = false;
        {
            MutexLock l(self->mu_);
            moved = self->place_ != place;
            self->place_ = place;
        }
        g_dbus_method_invocation_return_value(call, nullptr);
        if (moved && self->on_change_) self->on_change_();
    }

    GDBusConnection* bus_;
    GMainContext* context_;
    std::function<void()> on_change_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Set before the thread starts; read only after.
    std::string kwin_;
    guint registration_ = 0;
    std::filesystem::path script_;
    bool loaded_ = false;
    mutable Mutex mu_;
    std::optional<Rect> place_ GUARDED_BY(mu_);
};

}  // namespace kwin_output_script

std::optional<Rect> parse_kwin_output_report(std::string_view json) {
    if (json.size() > kwin_output_script::kMaxReport) return std::nullopt;
    const auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    double v[4] = {0, 0, 0, 0};
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        if (!j.contains(keys[i]) || !j[keys[i]].is_number()) return std::nullopt;
        v[i] = j[keys[i]].get<double>();
    }
    // Outputs are far smaller than this; a place beyond it is no output's.
    constexpr double kFar = 1 << 20;
    if (v[2] <= 0 || v[3] <= 0 || v[2] > kFar || v[3] > kFar || v[0] < -kFar || v[0] > kFar || v[1] < -kFar ||
        v[1] > kFar)
        return std::nullopt;
    return Rect{v[0], v[1], v[2], v[3]};
}

Result<std::unique_ptr<FocusedOutput>> open_kwin_focused_output(std::function<void()> on_change) {
    auto k = kwin_output_script::KwinFocusedOutput::open(std::move(on_change));
    if (!k) return std::unexpected(k.error());
    return std::unique_ptr<FocusedOutput>(std::move(*k));
}

}  // namespace tarnwick::platform::linux_backend
