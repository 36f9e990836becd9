#include "platform/linux/gnome_windows.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/errors.h"
#include "platform/linux/focused_window.h"
#include "platform/linux/kwin_windows.h"

namespace tarnwick::platform::linux_backend {

namespace {

constexpr const char* kShell = "org.gnome.Shell";
constexpr const char* kFrontPath = "/io/tarnwick/WindowInFront";
constexpr const char* kFrontInterface = "io.tarnwick.WindowInFront";
constexpr const char* kShellSchema = "org.gnome.shell";
constexpr const char* kEnabledKey = "enabled-extensions";
constexpr const char* kDisabledKey = "disabled-extensions";
constexpr const char* kUserOffKey = "disable-user-extensions";

// What both forms of the extension share: the object on the shell's own bus
// connection and the watch on the focused window and its title. A window's
// report is the same JSON text KWin's script sends, so that no number's
// D-Bus type depends on the script engine.
constexpr const char* kBody = R"js(
const IFACE = '<node><interface name="@INTERFACE@">' +
    '<method name="Get"><arg type="s" name="report" direction="out"/></method>' +
    '</interface></node>';

// The daemon's program: only it is answered. Any program of the user can
// call the shell on the session bus, and the window in front (its title
// above all) is what the compositor keeps from them.
const DAEMON = 'tarnwick_d';

// Private and guest windows of the browsers: their titles are never told.
const PRIVATE_SWITCHES = ['--incognito', '--guest', '--private-window', '-private-window', '--private', '-private',
    '--inprivate', '-inprivate'];
const BROWSERS = /chrom|brave|edge|vivaldi|opera|yandex|arc|comet|falkon|firefox|librewolf|waterfox|floorp|zen|gecko|mozilla|epiphany|webkit/i;
const PRIVATE_TITLE = /(\((incognito|guest|inprivate|private)[^()]*\)|private browsing|navigation privée|privater modus|navegación privada|modalità anonima)\s*$/i;

function readText(path) {
    try {
        const [ok, bytes] = GLib.file_get_contents(path);
        return ok ? new TextDecoder().decode(bytes) : '';
    } catch (e) {
        return '';
    }
}

function isPrivate(w) {
    const app = String(w.get_wm_class_instance() || w.get_wm_class() || '');
    const title = String(w.get_title() || '');
    const pid = Number(w.get_pid()) || 0;
    if (pid > 0) {
        const args = readText('/proc/' + pid + '/cmdline').split('\0');
        if (args.some(a => PRIVATE_SWITCHES.includes(a.toLowerCase())))
            return true;
    }
    return BROWSERS.test(app) && PRIVATE_TITLE.test(title);
}

function report(w) {
    let r = { id: '', caption: '', app: '', pid: 0, x: 0, y: 0, width: 0, height: 0 };
    if (w && !isPrivate(w)) {
        const g = w.get_frame_rect();
        // An X window's class instance is its program's name ("xterm"); a
        // Wayland window's class is its app id, in both fields.
        r = { id: String(w.get_id()), caption: String(w.get_title() || ''),
              app: String(w.get_wm_class_instance() || w.get_wm_class() || ''),
              pid: Math.max(0, Number(w.get_pid()) || 0),
              x: g.x, y: g.y, width: Math.max(0, g.width), height: Math.max(0, g.height) };
    }
    return JSON.stringify(r);
}

// Whether the process `pid` runs the daemon's program.
function isDaemon(pid) {
    if (!(pid > 0))
        return false;
    let exe = '';
    try {
        exe = GLib.file_read_link('/proc/' + pid + '/exe');
    } catch (e) {
        // Another account's process keeps its program file from the shell;
        // besides the user's own programs only root reaches this bus, and
        // its process is known by its name.
        return readText('/proc/' + pid + '/comm').trim() === DAEMON;
    }
    exe = exe.replace(/ \(deleted\)$/, '');
    return GLib.path_get_basename(exe) === DAEMON;
}

class WindowInFront {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._object.export(Gio.DBus.session, '@PATH@');
    }

    disable() {
        this._object.unexport();
        this._object = null;
    }

    // Answered only to the daemon, after the bus says which process asks.
    GetAsync(params, invocation) {
        const sender = invocation.get_sender();
        Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'GetConnectionUnixProcessID', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
            Gio.DBusCallFlags.NONE, 2000, null, (bus, result) => {
                let pid = 0;
                try {
                    pid = bus.call_finish(result).deepUnpack()[0];
                } catch (e) {}
                if (!isDaemon(pid)) {
                    invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                        'Only Tarnwick\'s daemon is told which window is in front');
                    return;
                }
                invocation.return_value(new GLib.Variant('(s)', [report(global.display.focus_window)]));
            });
    }
}
)js";

constexpr const char* kImportsHead = R"js(// Tells Tarnwick which window is in front (GNOME Shell 43 and 44).
const { Gio, GLib } = imports.gi;
)js";
constexpr const char* kImportsTail = R"js(
function init() {
    return new WindowInFront();
}
)js";
constexpr const char* kModuleHead = R"js(// Tells Tarnwick which window is in front (GNOME Shell 45 and later).
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
)js";
constexpr const char* kModuleTail = R"js(
export default class WindowInFrontExtension extends Extension {
    enable() {
        this._inFront = new WindowInFront();
        this._inFront.enable();
    }

    disable() {
        this._inFront.disable();
        this._inFront = null;
    }
}
)js";

void fill_in(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

WindowHandle front_handle(const std::string& id) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    h &= (WindowHandle{1} << 40) - 1;
    return h == 0 ? 1 : h;
}

std::string bus_error_text(GError* e) {
    std::string m = e && e->message ? e->message : "no answer";
    if (e) g_error_free(e);
    return m;
}

std::optional<std::string> name_owner(GDBusConnection* bus, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(r);
    return out;
}

// The extension's answer from `destination`; none when no extension of
// ours serves there, or when it refuses this process (`refused` set: it
// answers only the daemon's program).
std::optional<std::string> ask_in_front(GDBusConnection* bus, const char* destination, std::string* why = nullptr,
                                        bool* refused = nullptr) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, destination, kFrontPath, kFrontInterface, "Get", nullptr,
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &e);
    if (!r) {
        if (refused) *refused = e && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
        const std::string m = bus_error_text(e);
        if (why) *why = m;
        return std::nullopt;
    }
    const gchar* text = nullptr;
    g_variant_get(r, "(&s)", &text);
    std::string out = text ? text : "";
    g_variant_unref(r);
    return out;
}

class GnomeWindows final : public FocusedWindowDesktop {
public:
    static Result<std::shared_ptr<GnomeWindows>> open() {
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!address) return fail("no session bus: " + bus_error_text(e), std::string(errc::unavailable));
        // A connection of its own, served on this object's own thread.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        g_free(address);
        if (!bus) return fail("the session bus does not answer: " + bus_error_text(e), std::string(errc::unavailable));
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        auto g = std::shared_ptr<GnomeWindows>(new GnomeWindows(bus));
        if (auto ok = g->start(); !ok) return std::unexpected(ok.error());
        return g;
    }

    ~GnomeWindows() override {
        if (thread_.joinable()) {
            stop_ = true;
            g_main_context_wakeup(context_);
            thread_.join();
        }
        if (owner_watch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, owner_watch_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_context_unref(context_);
    }

protected:
    // Asked at each look: the extension sends no signal (a signal goes to
    // every program on the bus), and answers only this daemon.
    std::optional<FocusedView> focused_view() override {
        if (auto now = ask_in_front(bus_, shell_.c_str())) {
            take(*now);
        } else {
            MutexLock l(mu_);
            active_.reset();
        }
        MutexLock l(mu_);
        if (!active_ || active_->id.empty()) return std::nullopt;
        return FocusedView{front_handle(active_->id), active_->caption, active_->app, active_->pid, active_->rect};
    }
    std::optional<std::string> gone_reason() const override {
        if (gone_) return std::string("GNOME Shell left the session bus");
        return std::nullopt;
    }

private:
    explicit GnomeWindows(GDBusConnection* bus)
        : FocusedWindowDesktop("GNOME Shell"), bus_(bus), context_(g_main_context_new()) {}

    Result<void> start() {
        auto owner = name_owner(bus_, kShell);
        if (!owner || owner->empty()) return fail("no GNOME Shell on the session bus", std::string(errc::unavailable));
        shell_ = *owner;
        // The shell leaving the bus is watched; the window in front is asked
        // for at each look.
        g_main_context_push_thread_default(context_);
        owner_watch_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kShell,
            G_DBUS_SIGNAL_FLAGS_NONE, &GnomeWindows::on_owner_changed, this, nullptr);
        g_main_context_pop_thread_default(context_);
        std::string why;
        bool refused = false;
        auto first = ask_in_front(bus_, shell_.c_str(), &why, &refused);
        if (!first && refused)
            return fail("GNOME Shell's extension answers only Tarnwick's daemon: " + why, std::string(errc::unavailable));
        if (!first) return fail("GNOME Shell runs no extension of Tarnwick's: " + why, std::string(errc::unavailable));
        take(*first);
        thread_ = std::thread([this] {
            name_this_thread("gnome-windows");
            g_main_context_push_thread_default(context_);
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
        return {};
    }

    void take(const std::string& text) {
        auto report = parse_kwin_report(text);
        if (!report) return;
        MutexLock l(mu_);
        active_ = std::move(*report);
    }

    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer data) {
        auto* self = static_cast<GnomeWindows*>(data);
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (old_owner && self->shell_ == old_owner) self->gone_ = true;
    }

    GDBusConnection* bus_;
    GMainContext* context_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Set before the thread starts; read only after.
    std::string shell_;
    guint owner_watch_ = 0;
    std::atomic<bool> gone_{false};
    Mutex mu_;
    std::optional<KwinReport> active_ GUARDED_BY(mu_);
};

// GNOME Shell's settings, or none where its schema is not installed.
GSettings* shell_settings() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, kShellSchema, TRUE);
    if (!schema) return nullptr;
    const bool ok = g_settings_schema_has_key(schema, kEnabledKey) && g_settings_schema_has_key(schema, kDisabledKey);
    g_settings_schema_unref(schema);
    return ok ? g_settings_new(kShellSchema) : nullptr;
}

std::vector<std::string> strv(GSettings* s, const char* key) {
    std::vector<std::string> out;
    gchar** v = g_settings_get_strv(s, key);
    for (gchar** p = v; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(v);
    return out;
}

bool set_strv(GSettings* s, const char* key, const std::vector<std::string>& values) {
    std::vector<const gchar*> v;
    for (const auto& x : values) v.push_back(x.c_str());
    v.push_back(nullptr);
    return g_settings_set_strv(s, key, v.data());
}

bool listed(const std::vector<std::string>& v) { return std::ranges::find(v, kGnomeExtensionUuid) != v.end(); }

}  // namespace

std::vector<ExtensionFile> gnome_extension_files(int shell_major) {
    const bool modules = shell_major >= 45;
    std::string body = kBody;
    fill_in(body, "@INTERFACE@", kFrontInterface);
    fill_in(body, "@PATH@", kFrontPath);
    std::string versions = modules ? R"("45", "46", "47", "48", "49")" : R"("43", "44")";
    std::string metadata = std::string("{\n  \"uuid\": \"") + kGnomeExtensionUuid +
                           "\",\n  \"name\": \"Tarnwick window in front\",\n"
                           "  \"description\": \"Tells Tarnwick which window is in front, so that its timeline "
                           "names the program you work in.\",\n"
                           "  \"shell-version\": [" +
                           versions + "]\n}\n";
    return {{"metadata.json", std::move(metadata)},
            {"extension.js", std::string(modules ? kModuleHead : kImportsHead) + body +
                                 (modules ? kModuleTail : kImportsTail)}};
}

std::optional<int> running_gnome_shell_major() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    GVariant* r = g_dbus_connection_call_sync(bus, kShell, "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", kShell, "ShellVersion"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                                              nullptr);
    g_object_unref(bus);
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<int> major;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        const std::string s = g_variant_get_string(v, nullptr);
        int n = 0;
        std::size_t i = 0;
        for (; i < s.size() && i < 4 && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
        if (i > 0) major = n;
    }
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    return major;
}

std::filesystem::path gnome_extension_dir(const std::filesystem::path& data_home) {
    return data_home / "gnome-shell" / "extensions" / kGnomeExtensionUuid;
}

GnomeExtensionState gnome_extension_state(const std::filesystem::path& data_home) {
    GnomeExtensionState st;
    std::error_code ec;
    st.installed = std::filesystem::is_regular_file(gnome_extension_dir(data_home) / "metadata.json", ec) &&
                   std::filesystem::is_regular_file(gnome_extension_dir(data_home) / "extension.js", ec);
    if (GSettings* s = shell_settings()) {
        st.enabled = listed(strv(s, kEnabledKey)) && !listed(strv(s, kDisabledKey));
        st.user_extensions_off = g_settings_get_boolean(s, kUserOffKey);
        g_object_unref(s);
    }
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // Its refusal of this process (which is not the daemon) is an
        // answer of the running extension too.
        bool refused = false;
        st.running = ask_in_front(bus, kShell, nullptr, &refused).has_value() || refused;
        g_object_unref(bus);
    }
    return st;
}

Result<GnomeExtensionState> install_gnome_extension(const std::filesystem::path& data_home, int shell_major) {
    GSettings* s = shell_settings();
    if (!s) return fail("GNOME Shell's settings are not installed", std::string(errc::unavailable));
    const auto dir = gnome_extension_dir(data_home);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        g_object_unref(s);
        return fail("the extensions folder " + dir.string() + " could not be made: " + ec.message());
    }
    for (const auto& f : gnome_extension_files(shell_major)) {
        if (auto ok = write_file_atomic(dir / f.name, f.text); !ok) {
            g_object_unref(s);
            return std::unexpected(ok.error());
        }
    }
    // On, in GNOME's own lists: the user's other extensions stay as they are.
    auto enabled = strv(s, kEnabledKey);
    auto disabled = strv(s, kDisabledKey);
    bool written = true;
    if (!listed(enabled)) {
        enabled.emplace_back(kGnomeExtensionUuid);
        written = set_strv(s, kEnabledKey, enabled) && written;
    }
    if (listed(disabled)) {
        std::erase(disabled, std::string(kGnomeExtensionUuid));
        written = set_strv(s, kDisabledKey, disabled) && written;
    }
    g_settings_sync();
    g_object_unref(s);
    if (!written) return fail("GNOME's list of extensions could not be changed");
    // A shell that read the folder since our files came (an earlier yes)
    // switches it on now; a new copy waits for the next sign-in.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant* r = g_dbus_connection_call_sync(bus, kShell, "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                                                  "EnableExtension", g_variant_new("(s)", kGnomeExtensionUuid),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        g_object_unref(bus);
    }
    return gnome_extension_state(data_home);
}

Result<std::shared_ptr<Desktop>> open_gnome_windows() {
    auto g = GnomeWindows::open();
    if (!g) return std::unexpected(g.error());
    return std::shared_ptr<Desktop>(*g);
}

}  // namespace tarnwick::platform::linux_backend
