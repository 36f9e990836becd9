#include "platform/linux/kwin_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

namespace {

constexpr const char* kKwin = "org.kde.KWin";

void replace_marker(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

std::string kwin_error_text(GError* e) {
    std::string m = e && e->message ? e->message : "no answer";
    if (e) g_error_free(e);
    return m;
}

// The latest load of each plugin name in this process: a newer one (the
// daemon opening its session anew before the old one ends) keeps the
// script the older one would unload.
Mutex loads_mu;
std::map<std::string, std::uint64_t, std::less<>> latest_loads GUARDED_BY(loads_mu);

std::uint64_t note_load(const std::string& plugin) {
    MutexLock l(loads_mu);
    return ++latest_loads[plugin];
}

bool is_latest_load(const std::string& plugin, std::uint64_t generation) {
    MutexLock l(loads_mu);
    const auto it = latest_loads.find(plugin);
    return it != latest_loads.end() && it->second == generation;
}

void call_scripting(GDBusConnection* bus, const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(bus, kKwin, "/Scripting", "org.kde.kwin.Scripting", method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
}

}  // namespace

Result<std::unique_ptr<KwinScript>> KwinScript::open(const KwinScriptSetup& setup, OnReport on_report,
                                                     AfterReply after_reply) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!address) return fail("no session bus: " + kwin_error_text(e), std::string(errc::unavailable));
    // A connection of its own: its name is the one the script calls, and it
    // ends with this object.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (!bus) return fail("the session bus does not answer: " + kwin_error_text(e), std::string(errc::unavailable));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    std::unique_ptr<KwinScript> k(new KwinScript(setup, bus, std::move(on_report), std::move(after_reply)));
    if (auto ok = k->start(); !ok) return std::unexpected(ok.error());
    return k;
}

KwinScript::KwinScript(const KwinScriptSetup& setup, GDBusConnection* bus, OnReport on_report, AfterReply after_reply)
    : setup_(setup),
      bus_(bus),
      context_(g_main_context_new()),
      on_report_(std::move(on_report)),
      after_reply_(std::move(after_reply)) {}

KwinScript::~KwinScript() {
    unload_if_ours();
    if (thread_.joinable()) {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
    }
    if (owner_watch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, owner_watch_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (!script_.empty()) {
        std::error_code ec;
        std::filesystem::remove(script_, ec);
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_unref(context_);
}

void KwinScript::unload_if_ours() {
    if (loaded_ && is_latest_load(setup_.plugin_name, generation_))
        call_scripting(bus_, "unloadScript", g_variant_new("(s)", setup_.plugin_name));
}

Result<void> KwinScript::start() {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kKwin),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
    if (!r) return fail("no KWin on the session bus: " + kwin_error_text(e), std::string(errc::unavailable));
    const gchar* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    kwin_ = owner;
    g_variant_unref(r);
    const gchar* self = g_dbus_connection_get_unique_name(bus_);
    const std::string me = self ? self : "";
    // A bus's own name for a connection (":1.42"): nothing else goes into
    // the script's text.
    if (me.size() < 2 || me[0] != ':' || me.find_first_not_of("0123456789.", 1) != std::string::npos)
        return fail("the session bus gave this connection no name", std::string(errc::unavailable));

    // The object and the watch on KWin's name answer on this object's own
    // thread, in its own context.
    const std::string introspection = std::string("<node><interface name='") + setup_.interface + "'><method name='" +
                                      setup_.method + "'><arg type='s' name='report' direction='in'/></method>" +
                                      "</interface></node>";
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&KwinScript::on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(bus_, setup_.object_path, node->interfaces[0], &vtable, this, nullptr, &e);
    g_dbus_node_info_unref(node);
    owner_watch_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                      "NameOwnerChanged", "/org/freedesktop/DBus", kKwin,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &KwinScript::on_owner_changed, this,
                                                      nullptr);
    g_main_context_pop_thread_default(context_);
    if (registration_ == 0) return fail("no object for KWin to call: " + kwin_error_text(e), std::string(errc::unavailable));
    thread_ = std::thread([this] {
        name_this_thread(setup_.thread_name);
        g_main_context_push_thread_default(context_);
        while (!stop_) g_main_context_iteration(context_, TRUE);
        g_main_context_pop_thread_default(context_);
    });

    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return fail("no runtime folder for KWin's script", std::string(errc::unavailable));
    const std::filesystem::path dir = std::filesystem::path(runtime) / setup_.folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || chmod(dir.c_str(), 0700) != 0)
        return fail("no folder for KWin's script in " + std::string(runtime), std::string(errc::unavailable));
    std::string text = setup_.script;
    replace_marker(text, "@SERVICE@", me);
    replace_marker(text, "@PATH@", setup_.object_path);
    replace_marker(text, "@INTERFACE@", setup_.interface);
    const std::filesystem::path file = dir / setup_.file_name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("KWin's script could not be written to " + file.string(), std::string(errc::unavailable));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    script_ = file;
    if (!written) return fail("KWin's script could not be written to " + file.string(), std::string(errc::unavailable));

    // One of an earlier run (a program that crashed) would call a name that
    // is gone: it goes first.
    call_scripting(bus_, "unloadScript", g_variant_new("(s)", setup_.plugin_name));
    r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                    g_variant_new("(ss)", file.c_str(), setup_.plugin_name), G_VARIANT_TYPE("(i)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) return fail("KWin did not load the script: " + kwin_error_text(e), std::string(errc::unavailable));
    gint32 id = -1;
    g_variant_get(r, "(i)", &id);
    g_variant_unref(r);
    if (id < 0) return fail("KWin refused the script", std::string(errc::unavailable));
    loaded_ = true;
    generation_ = note_load(setup_.plugin_name);
    r = g_dbus_connection_call_sync(bus_, kKwin, "/Scripting", "org.kde.kwin.Scripting", "start", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) return fail("KWin did not start the script: " + kwin_error_text(e), std::string(errc::unavailable));
    g_variant_unref(r);
    return {};
}

void KwinScript::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<KwinScript*>(data);
    // Only KWin's script reports: another program could say anything.
    if (sender == nullptr || self->kwin_ != sender) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                                   self->setup_.refusal);
        return;
    }
    if (std::string_view(method) != self->setup_.method) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    const gchar* text = nullptr;
    g_variant_get(params, "(&s)", &text);
    if (!self->on_report_(text ? text : "")) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   self->setup_.not_a_report);
        return;
    }
    g_dbus_method_invocation_return_value(call, nullptr);
    if (self->after_reply_) self->after_reply_();
}

void KwinScript::on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* params, gpointer data) {
    auto* self = static_cast<KwinScript*>(data);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (old_owner && self->kwin_ == old_owner) self->gone_ = true;
}

}  // namespace tarnwick::platform::linux_backend
