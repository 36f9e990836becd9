#include "platform/linux/portal_keyboard.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/app_id.h"
#include "platform/errors.h"
#include "platform/linux/keys.h"

namespace tarnwick::platform::linux_backend {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteIface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";
constexpr int kCallTimeoutMs = 10000;
constexpr guint32 kKeyboardDevice = 1;
constexpr guint32 kPersistUntilRevoked = 2;

std::string gerror_text(GError* e) {
    std::string out = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return out;
}

struct Waiter {
    bool done = false;
    bool gave_up = false;
    guint32 code = 2;
    GVariant* results = nullptr;  // owned once done
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    g_variant_get(params, "(u@a{sv})", &w->code, &w->results);
    w->done = true;
}

class PortalKeyboard final : public Input {
public:
    PortalKeyboard(GDBusConnection* bus, PortalKeyboardOptions o) : bus_(bus), o_(std::move(o)) {
        // The desktop's end of a session is heard on a loop of this
        // object's own, whatever thread sends the keys.
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        closed_sub_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSessionIface, "Closed", nullptr, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
        g_main_context_pop_thread_default(ctx_);
        loop_ = std::thread([this] {
            name_this_thread("portal-keys");
            while (!stop_.load()) g_main_context_iteration(ctx_, TRUE);
        });
    }

    ~PortalKeyboard() override {
        std::string session;
        {
            MutexLock l(mu_);
            session = session_;
            session_.clear();
        }
        if (!session.empty()) close_session(session);
        g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
        stop_.store(true);
        g_main_context_wakeup(ctx_);
        loop_.join();
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_unref(ctx_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    Result<void> ready() override {
        MutexLock one(start_mu_);
        {
            MutexLock l(mu_);
            if (!session_.empty()) return {};
            if (refused_) return fail("you said no to the desktop typing for Tarnwick", std::string(errc::access_denied));
        }
        if (o_.allowed && !o_.allowed())
            return fail("typing through the desktop waits for your yes", std::string(errc::access_denied));
        return start_session();
    }

    Result<std::size_t> send_input(std::span<const KeyRecord> records) override {
        auto steps = key_steps(records);
        if (!steps) return std::unexpected(steps.error());
        TW_TRY(ready());
        std::string session;
        {
            MutexLock l(mu_);
            session = session_;
        }
        if (session.empty()) return ended();
        for (const KeyStep& s : *steps) {
            const unsigned long ks = s.unicode ? keysym_of_code_point(s.code_point) : s.keysym;
            {
                // A release of a key this program does not hold reaches no
                // one: the user's own keys are not ours to let go.
                MutexLock l(mu_);
                if (s.up && !held_.erase(ks)) continue;
                if (!s.up) held_.insert(ks);
            }
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
            GError* e = nullptr;
            GVariant* v = g_dbus_connection_call_sync(
                bus_, kPortal, kPortalPath, kRemoteIface, "NotifyKeyboardKeysym",
                g_variant_new("(oa{sv}iu)", session.c_str(), &none, static_cast<gint32>(ks), s.up ? 0u : 1u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
            if (!v) {
                // A session the desktop no longer knows takes no more keys.
                const std::string why = gerror_text(e);
                forget(session);
                return fail("the desktop took no key: " + why, std::string(errc::session_ended));
            }
            g_variant_unref(v);
            MutexLock l(mu_);
            if (session_ != session) return ended();
        }
        return records.size();
    }

    bool is_key_down(Key) override { return false; }
    Result<std::uint32_t> last_input_tick() override {
        return fail("the desktop tells no program when the user last typed", std::string(errc::unavailable));
    }
    std::uint32_t tick_count() override {
        return static_cast<std::uint32_t>(g_get_monotonic_time() / 1000);
    }
    ThreadId current_thread_id() override { return 0; }
    Result<void> watch_pointer(PointerEventProc) override {
        return fail("the desktop shows no program the pointer's buttons", std::string(errc::unavailable));
    }
    void run_pointer_watch() override {}
    void unwatch_pointer() override {}
    Result<void> end_pointer_watch(ThreadId) override {
        return fail("no pointer watch runs on Wayland", std::string(errc::not_found));
    }

private:
    static std::unexpected<Error> ended() {
        return fail("the desktop ended Tarnwick's typing; it asks again at the next use",
                    std::string(errc::session_ended));
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
        auto* self = static_cast<PortalKeyboard*>(data);
        if (!path) return;
        bool ours = false;
        {
            MutexLock l(self->mu_);
            ours = !self->session_.empty() && self->session_ == path;
            if (ours) {
                self->session_.clear();
                self->held_.clear();
            }
        }
        if (ours && self->o_.closed) self->o_.closed();
    }

    void forget(const std::string& session) {
        MutexLock l(mu_);
        if (session_ == session) session_.clear();
    }

    void close_session(const std::string& session) {
        GError* e = nullptr;
        GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, session.c_str(), kSessionIface, "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
        if (v) g_variant_unref(v);
        g_clear_error(&e);
    }

    std::string next_token() {
        MutexLock l(mu_);
        return "tarnwick_rd" + std::to_string(++tokens_);
    }

    struct Reply {
        guint32 code = 2;
        GVariant* results = nullptr;  // owned
        ~Reply() {
            if (results) g_variant_unref(results);
        }
        Reply() = default;
        Reply(Reply&& o) noexcept : code(o.code), results(std::exchange(o.results, nullptr)) {}
        Reply& operator=(Reply&& o) noexcept {
            if (this != &o) {
                if (results) g_variant_unref(results);
                code = o.code;
                results = std::exchange(o.results, nullptr);
            }
            return *this;
        }
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;
    };

    // Calls `method` with the parameters `params` makes around a fresh
    // handle_token and waits for its Request's Response: the signal is
    // subscribed at the path the token predicts before the call, so a fast
    // answer is not missed.
    Result<Reply> request(const char* method, const std::function<GVariant*(const std::string&)>& params) {
        const std::string token = next_token();
        const gchar* unique = g_dbus_connection_get_unique_name(bus_);
        if (!unique) return fail("the session bus gave this program no name", std::string(errc::unavailable));
        std::string sender(unique[0] == ':' ? unique + 1 : unique);
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string predicted = std::string(kPortalPath) + "/request/" + sender + "/" + token;

        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        Waiter w;
        guint sub = g_dbus_connection_signal_subscribe(bus_, kPortal, kRequestIface, "Response", predicted.c_str(),
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &w, nullptr);
        GError* e = nullptr;
        GVariant* handle = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kRemoteIface, method, params(token),
                                                       G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                       nullptr, &e);
        Result<Reply> out = fail("no answer");
        if (!handle) {
            out = fail(std::string(method) + ": " + gerror_text(e), std::string(errc::unavailable));
        } else {
            const gchar* path = nullptr;
            g_variant_get(handle, "(&o)", &path);
            if (!w.done && path && predicted != path) {
                // A portal that does not follow the token names its own path.
                g_dbus_connection_signal_unsubscribe(bus_, sub);
                sub = g_dbus_connection_signal_subscribe(bus_, kPortal, kRequestIface, "Response", path, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_response, &w, nullptr);
            }
            g_variant_unref(handle);
            GSource* patience = g_timeout_source_new_seconds(static_cast<guint>(o_.patience.count()));
            g_source_set_callback(
                patience,
                [](gpointer data) -> gboolean {
                    static_cast<Waiter*>(data)->gave_up = true;
                    return G_SOURCE_REMOVE;
                },
                &w, nullptr);
            g_source_attach(patience, ctx);
            while (!w.done && !w.gave_up && !stop_.load()) g_main_context_iteration(ctx, TRUE);
            g_source_destroy(patience);
            g_source_unref(patience);
            if (w.done) {
                Reply r;
                r.code = w.code;
                r.results = w.results;
                out = std::move(r);
            } else {
                out = fail(std::string(method) + ": the desktop did not answer", std::string(errc::timeout));
            }
        }
        g_dbus_connection_signal_unsubscribe(bus_, sub);
        g_main_context_pop_thread_default(ctx);
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        g_main_context_unref(ctx);
        return out;
    }

    void register_app_once() REQUIRES(start_mu_) {
        if (registered_) return;
        registered_ = true;
        // A portal older than the registry knows a program outside a sandbox
        // by its process alone; its refusal is no failure of ours.
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
        GError* e = nullptr;
        GVariant* v = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kRegistryIface, "Register",
                                                  g_variant_new("(sa{sv})", kAppId, &none), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
        if (v) g_variant_unref(v);
        g_clear_error(&e);
    }

    std::string stored_token() {
        if (!o_.tokens) return {};
        auto c = o_.tokens->read(kRemoteDesktopTokenTarget);
        return c ? c->secret : std::string();
    }

    void keep_token(const std::string& token) {
        if (!o_.tokens) return;
        if (token.empty()) {
            (void)o_.tokens->remove(kRemoteDesktopTokenTarget);
            return;
        }
        (void)o_.tokens->write(Credential{kRemoteDesktopTokenTarget, "tarnwick", token,
                                          "lets the desktop start Tarnwick's typing without asking again"});
    }

    // Creates a session for the keyboard and starts it: the desktop shows
    // its dialog unless the kept token lets it skip that.
    Result<void> start_session() REQUIRES(start_mu_) {
        register_app_once();
        auto created = request("CreateSession", [](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(a{sv})", &b);
        });
        if (!created) return std::unexpected(created.error());
        const gchar* handle = nullptr;
        if (created->code != 0 || !created->results ||
            !g_variant_lookup(created->results, "session_handle", "&s", &handle) || !handle)
            return fail("the desktop made no typing session", std::string(errc::unavailable));
        const std::string session = handle;

        const std::string kept = stored_token();
        auto selected = request("SelectDevices", [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
            g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (!kept.empty()) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
            return g_variant_new("(oa{sv})", session.c_str(), &b);
        });
        if (!selected || selected->code != 0) {
            close_session(session);
            if (!selected) return std::unexpected(selected.error());
            return fail("the desktop gave Tarnwick no keyboard", std::string(errc::unavailable));
        }

        auto started = request("Start", [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(osa{sv})", session.c_str(), "", &b);
        });
        if (!started) {
            close_session(session);
            return std::unexpected(started.error());
        }
        guint32 devices = 0;
        const gchar* restore = nullptr;
        if (started->results) {
            (void)g_variant_lookup(started->results, "devices", "u", &devices);
            (void)g_variant_lookup(started->results, "restore_token", "&s", &restore);
        }
        if (started->code == 1) {
            // The user said no in the desktop's dialog: not asked again in
            // this run, and a kept token is no use any more.
            close_session(session);
            keep_token("");
            MutexLock l(mu_);
            refused_ = true;
            return fail("you said no to the desktop typing for Tarnwick", std::string(errc::access_denied));
        }
        if (started->code != 0 || (devices & kKeyboardDevice) == 0) {
            close_session(session);
            return fail("the desktop gave Tarnwick no keyboard", std::string(errc::unavailable));
        }
        // A token is good for one start: the new one replaces it.
        if (restore && *restore) keep_token(restore);
        MutexLock l(mu_);
        session_ = session;
        return {};
    }

    GDBusConnection* bus_;
    PortalKeyboardOptions o_;
    GMainContext* ctx_ = nullptr;
    guint closed_sub_ = 0;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    Mutex start_mu_;  // one session start at a time
    bool registered_ GUARDED_BY(start_mu_) = false;
    Mutex mu_;
    std::string session_ GUARDED_BY(mu_);
    bool refused_ GUARDED_BY(mu_) = false;
    std::set<unsigned long> held_ GUARDED_BY(mu_);
    unsigned tokens_ GUARDED_BY(mu_) = 0;
};

}  // namespace

Result<std::shared_ptr<Input>> open_portal_keyboard(PortalKeyboardOptions options) {
    GError* e = nullptr;
    gchar* address = options.bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e)
                                                 : g_strdup(options.bus_address.c_str());
    if (!address) return fail("no session bus: " + gerror_text(e), std::string(errc::unavailable));
    // A connection of its own: the portal takes the app id only before any
    // other call of a connection.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (!bus) return fail("no session bus: " + gerror_text(e), std::string(errc::unavailable));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    GVariant* v = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kRemoteIface, "AvailableDeviceTypes"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                              &e);
    guint32 types = 0;
    if (v) {
        GVariant* inner = nullptr;
        g_variant_get(v, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) types = g_variant_get_uint32(inner);
        g_variant_unref(inner);
        g_variant_unref(v);
    }
    g_clear_error(&e);
    if ((types & kKeyboardDevice) == 0) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return fail("the desktop's portal offers no remote-desktop keyboard", std::string(errc::unavailable));
    }
    return std::shared_ptr<Input>(std::make_shared<PortalKeyboard>(bus, std::move(options)));
}

}  // namespace tarnwick::platform::linux_backend
