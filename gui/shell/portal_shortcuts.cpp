#include "gui/shell/portal_shortcuts.h"

#include <algorithm>
#include <chrono>

namespace tarnwick::gui {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";
// The user may take a while over the desktop's dialog; a request still
// open after this is given up.
constexpr guint kAnswerPatienceSeconds = 600;
constexpr int kCallTimeoutMs = 10000;

GVariant* token_options(const std::string& token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&b);
}

std::string gerror_text(GError* e) {
    std::string out = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return out;
}

struct Waiter {
    bool done = false;
    bool gave_up = false;
    guint32 code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(params, "(u@a{sv})", &w->code, &w->results);
    w->done = true;
}

guint subscribe_response(GDBusConnection* bus, const std::string& path, Waiter* w) {
    return g_dbus_connection_signal_subscribe(bus, kPortal, kRequestIface, "Response", path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, w, nullptr);
}

std::vector<PortalBinding> bindings_of(GVariant* results) {
    std::vector<PortalBinding> out;
    if (!results) return out;
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) return out;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        const gchar* keys = nullptr;
        PortalBinding b{id, ""};
        if (g_variant_lookup(props, "trigger_description", "&s", &keys) && keys) b.keys = keys;
        out.push_back(std::move(b));
        g_variant_unref(props);
    }
    g_variant_unref(list);
    return out;
}

}  // namespace

const std::vector<PortalShortcut>& portal_shortcuts() {
    static const std::vector<PortalShortcut> all{
        {"rewrite", "--rewrite", "Super+Shift+G", "Rewrite the text in the field you are typing in", "LOGO+SHIFT+g"},
        {"edit", "--edit", "Super+Shift+E", "Open the edit pad at the field", "LOGO+SHIFT+e"},
        {"dictate", "--dictate", "Super+Shift+D", "Dictate into the field while held down", "LOGO+SHIFT+d"},
    };
    return all;
}

std::optional<KeyCommand> portal_key_command(const std::string& id, bool down) {
    if (id == "dictate") return down ? KeyCommand::DictatePress : KeyCommand::DictateRelease;
    if (!down) return std::nullopt;
    if (id == "rewrite") return KeyCommand::Rewrite;
    if (id == "edit") return KeyCommand::Edit;
    return std::nullopt;
}

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, KeyEvent on_key) : bus_(bus), on_key_(std::move(on_key)) {
    g_object_ref(bus_);
    activated_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcutsIface, "Activated", kPortalPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    deactivated_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcutsIface, "Deactivated", kPortalPath,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // The desktop may end the session (the user took the shortcuts back, or
    // its portal restarted): the keys are gone then.
    closed_ = g_dbus_connection_signal_subscribe(bus_, kPortal, "org.freedesktop.portal.Session", "Closed", nullptr,
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, this, nullptr);
}

void PortalShortcuts::on_closed(std::function<void()> closed) {
    MutexLock l(mu_);
    on_closed_ = std::move(closed);
}

void PortalShortcuts::on_session_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                        GVariant*, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    std::function<void()> tell;
    {
        MutexLock l(self->mu_);
        if (!path || self->session_.empty() || self->session_ != path) return;
        self->session_.clear();
        self->bound_.reset();
        if (!self->stopped_) tell = self->on_closed_;
    }
    if (tell) tell();
}

PortalShortcuts::~PortalShortcuts() {
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_dbus_connection_signal_unsubscribe(bus_, deactivated_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_);
    g_object_unref(bus_);
}

void PortalShortcuts::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant* params, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 stamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &stamp, &options);
    g_variant_unref(options);
    {
        // Another program's session, or one of ours that has ended.
        MutexLock l(self->mu_);
        if (self->stopped_ || self->session_.empty() || self->session_ != session) return;
    }
    const bool down = g_strcmp0(signal, "Activated") == 0;
    if (self->on_key_) self->on_key_(id, down);
}

bool PortalShortcuts::available() {
    GError* e = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kShortcutsIface, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (!v) {
        g_clear_error(&e);
        return false;
    }
    g_variant_unref(v);
    return true;
}

void PortalShortcuts::register_app_once() {
    {
        MutexLock l(mu_);
        if (registered_) return;
        registered_ = true;
    }
    // A portal older than the registry knows a program outside a sandbox
    // by its process alone; its refusal is no failure of ours.
    GError* e = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kRegistryIface, "Register",
                                              g_variant_new("(s@a{sv})", platform::kAppId, token_options("")), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (v) g_variant_unref(v);
    g_clear_error(&e);
}

Result<PortalShortcuts::Reply> PortalShortcuts::request(const char* method,
                                                        const std::function<GVariant*(const std::string&)>& params) {
    std::string token;
    {
        MutexLock l(mu_);
        token = "tarnwick" + std::to_string(++tokens_);
    }
    const char* unique = g_dbus_connection_get_unique_name(bus_);
    if (!unique) return fail("the session bus gave this program no name");
    std::string sender(unique[0] == ':' ? unique + 1 : unique);
    std::replace(sender.begin(), sender.end(), '.', '_');
    const std::string predicted = std::string(kPortalPath) + "/request/" + sender + "/" + token;

    // The answer comes on this thread's own loop, so that the wait needs
    // nothing of the program's main loop.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    {
        MutexLock l(mu_);
        waiting_ = ctx;
    }
    Waiter w;
    guint sub = subscribe_response(bus_, predicted, &w);
    GError* e = nullptr;
    GVariant* handle = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kShortcutsIface, method, params(token),
                                                   G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                   nullptr, &e);
    Result<Reply> out = fail("no answer");
    if (!handle) {
        out = fail(std::string(method) + ": " + gerror_text(e));
    } else {
        const gchar* path = nullptr;
        g_variant_get(handle, "(&o)", &path);
        if (!w.done && path && predicted != path) {
            // A portal that does not follow the token names its own path.
            g_dbus_connection_signal_unsubscribe(bus_, sub);
            sub = subscribe_response(bus_, path, &w);
        }
        g_variant_unref(handle);
        GSource* patience = g_timeout_source_new_seconds(kAnswerPatienceSeconds);
        g_source_set_callback(
            patience,
            [](gpointer data) -> gboolean {
                static_cast<Waiter*>(data)->gave_up = true;
                return G_SOURCE_REMOVE;
            },
            &w, nullptr);
        g_source_attach(patience, ctx);
        while (!w.done && !w.gave_up && !stopping()) g_main_context_iteration(ctx, TRUE);
        g_source_destroy(patience);
        g_source_unref(patience);
        if (w.done)
            out = Reply{w.code, w.results};
        else
            out = fail(std::string(method) + ": the desktop did not answer");
    }
    {
        MutexLock l(mu_);
        waiting_ = nullptr;
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_main_context_pop_thread_default(ctx);
    // Signal callbacks already queued on the context are dropped with it.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_unref(ctx);
    return out;
}

void PortalShortcuts::close_session(const std::string& session) {
    {
        MutexLock l(mu_);
        if (session_ == session) session_.clear();
    }
    GError* e = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (v) g_variant_unref(v);
    g_clear_error(&e);
}

Result<std::vector<PortalBinding>> PortalShortcuts::bind() {
    MutexLock one(bind_mu_);
    if (stopping()) return fail("the program is stopping");
    if (!available()) return fail("this desktop's portal offers no global shortcuts", "unavailable");
    register_app_once();

    std::string session;
    {
        MutexLock l(mu_);
        session = session_;
    }
    if (session.empty()) {
        auto created = request("CreateSession", [](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(a{sv})", &b);
        });
        if (!created) return fail(created.error());
        const gchar* handle = nullptr;
        const bool got = created->code == 0 && created->results &&
                         g_variant_lookup(created->results, "session_handle", "&s", &handle) && handle;
        if (got) session = handle;
        const guint32 code = created->code;
        if (created->results) g_variant_unref(created->results);
        if (code == 1) return fail("you said no to the desktop's shortcuts", "refused");
        if (!got) return fail("the desktop made no shortcut session");
        MutexLock l(mu_);
        session_ = session;
    }

    auto bound = request("BindShortcuts", [&session](const std::string& token) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& s : portal_shortcuts()) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
            g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.preferred.c_str()));
            g_variant_builder_add(&list, "(s@a{sv})", s.id.c_str(), g_variant_builder_end(&props));
        }
        return g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&list), "",
                             token_options(token));
    });
    const guint32 code = bound ? bound->code : 2;
    auto keys = bound ? bindings_of(bound->results) : std::vector<PortalBinding>{};
    if (bound && bound->results) g_variant_unref(bound->results);
    if (!bound || code != 0) {
        // Nothing bound: the session ends, and a later yes starts anew.
        close_session(session);
        if (!bound) return fail(bound.error());
        if (code == 1) return fail("you said no to the desktop's shortcuts", "refused");
        return fail("the desktop ended the shortcuts' request");
    }

    const bool unnamed =
        keys.empty() || std::any_of(keys.begin(), keys.end(), [](const PortalBinding& b) { return b.keys.empty(); });
    if (unnamed) {
        // The bind's answer did not name every key: the session's list does.
        auto listed = request("ListShortcuts", [&session](const std::string& token) {
            return g_variant_new("(o@a{sv})", session.c_str(), token_options(token));
        });
        if (listed && listed->code == 0) {
            auto named = bindings_of(listed->results);
            if (!named.empty()) keys = std::move(named);
        }
        if (listed && listed->results) g_variant_unref(listed->results);
    }
    if (keys.empty()) {
        // The desktop answered but bound none of them (KDE's portal does so
        // for a program it knows by no app id): no key would reach the
        // program, which is no yes to keep.
        close_session(session);
        return fail("the desktop bound none of Tarnwick's shortcuts; give the commands tarnwick --rewrite, "
                    "--edit and --dictate keys in the desktop's own shortcut settings",
                    "unbound");
    }
    MutexLock l(mu_);
    bound_ = keys;
    return keys;
}

bool PortalShortcuts::stopping() const {
    MutexLock l(mu_);
    return stopped_;
}

void PortalShortcuts::stop() {
    MutexLock l(mu_);
    stopped_ = true;
    if (waiting_) g_main_context_wakeup(waiting_);
}

std::optional<std::vector<PortalBinding>> PortalShortcuts::bound() const {
    MutexLock l(mu_);
    return bound_;
}

}  // namespace tarnwick::gui
