#include "platform/linux/secret_credentials.h"

#include <libsecret/secret.h>

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "platform/errors.h"

namespace tarnwick::platform::linux_backend {

namespace {

// Target and user names of a generic credential are limited like this.
constexpr std::size_t max_name_bytes = 32767;

const SecretSchema* schema() {
    static const SecretSchema s = {"org.tarnwick.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

Error secret_credentials_error_of(GError* e, std::string_view what) {
    std::string m = e && e->message ? e->message : "no answer";
    std::string code(errc::unavailable);
    const bool no_service = e && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                  g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                                  m.find("org.freedesktop.secrets") != std::string::npos ||
                                  m.find("DBUS_SESSION_BUS_ADDRESS") != std::string::npos ||
                                  m.find("session bus") != std::string::npos);
    if (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) code = errc::timeout;
    if (e && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) code = errc::timeout;
    if (e && g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) code = errc::access_denied;
    if (e) g_error_free(e);
    if (no_service)
        return Error("no Secret Service runs on this session (start a keyring such as gnome-keyring or KeePassXC's "
                     "Secret Service integration): " + m,
                     code);
    return Error(std::string(what) + ": " + m, code);
}

// Cancels the Secret Service calls it guards once they have run longer than
// the limit. A locked keyring answers a write or an unlocking search with an
// unlock prompt, and the call waits for that prompt's answer: a prompt that
// nobody answers (or that shows on no screen the user looks at) would
// otherwise hold the sign-in or the session restore for ever.
class CallLimit {
public:
    explicit CallLimit(std::chrono::milliseconds limit)
        : cancel_(g_cancellable_new()), limit_(limit), timer_([this] {
              name_this_thread("secret-limit");
              MutexLock l(mu_);
              if (!cv_.wait_for(mu_, limit_, [this]() REQUIRES(mu_) { return done_; })) g_cancellable_cancel(cancel_);
          }) {}
    ~CallLimit() {
        {
            MutexLock l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        timer_.join();
        g_object_unref(cancel_);
    }
    CallLimit(const CallLimit&) = delete;
    CallLimit& operator=(const CallLimit&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    // The error of a call that failed: "timeout" when the limit cut it.
    Error error_of(GError* e, std::string_view what) const {
        if (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) && g_cancellable_is_cancelled(cancel_)) {
            g_error_free(e);
            return Error(std::string(what) + ": the keyring did not answer within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
                             " s (it may be locked, waiting for its password)",
                         std::string(errc::timeout));
        }
        return secret_credentials_error_of(e, what);
    }

private:
    GCancellable* cancel_;
    std::chrono::milliseconds limit_;
    Mutex mu_;
    CondVar cv_;
    bool done_ GUARDED_BY(mu_) = false;
    std::thread timer_;  // last: it reads the members above
};

// libsecret keeps one Secret Service proxy for the process, with the
// session (the keys of the transfer) it opened with the keyring that owned
// the name then. A keyring that was replaced since (restarted, or another
// took the name over) knows nothing of that session: every call through the
// kept proxy failed or, in libsecret's own error path, waited for good. So
// each call first asks whose the name is, and a new owner has the kept proxy
// dropped, so that libsecret opens one with the keyring that answers now.
// The owner is kept for the process, as libsecret's proxy is.
struct ServiceOwner {
    Mutex mu;
    std::string unique_name GUARDED_BY(mu);
};

ServiceOwner& service_owner() {
    static ServiceOwner owner;
    return owner;
}

// Asked with a time-out of its own rather than the call's cancellable: asked
// after a call that the limit cut short, it must still be answered.
std::string secret_service_owner_now() {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (bus == nullptr) {
        if (e) g_error_free(e);
        return {};
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner",
                                              g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    g_object_unref(bus);
    std::string owner;
    if (r != nullptr) {
        const gchar* name = nullptr;
        g_variant_get(r, "(&s)", &name);
        if (name != nullptr) owner = name;
        g_variant_unref(r);
    }
    if (e) g_error_free(e);
    return owner;
}

// Before a call: drops libsecret's proxy when the name has changed hands.
void meet_the_keyring_that_answers_now() {
    const std::string now = secret_service_owner_now();
    ServiceOwner& o = service_owner();
    MutexLock l(o.mu);
    // Also when no owner was known: a proxy kept from before then is
    // dropped, and with none kept the drop does nothing.
    if (now != o.unique_name) secret_service_disconnect();
    o.unique_name = now;
}

// After a call: the owner it met (a keyring the call itself started).
void remember_the_keyring_met() {
    const std::string now = secret_service_owner_now();
    ServiceOwner& o = service_owner();
    MutexLock l(o.mu);
    o.unique_name = now;
}

GHashTable* target_attributes(std::string_view target) {
    GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(h, g_strdup("target"), g_strndup(target.data(), target.size()));
    return h;
}

// This user's login keyring: the Secret Service's default collection. The
// program writes there and reads and deletes only there, never in other
// keyrings the session may have unlocked.
Result<SecretCollection*> login_keyring(const CallLimit& limit) {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, limit.cancellable(), &e);
    if (e) return fail(limit.error_of(e, "opening the Secret Service"));
    SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                           limit.cancellable(), &e);
    g_object_unref(service);
    if (e) return fail(limit.error_of(e, "opening the login keyring"));
    if (c == nullptr) return fail("this session's keyring has no login keyring", std::string(errc::not_found));
    return c;
}

class SecretStore final : public CredentialStore {
public:
    explicit SecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

    Result<void> write(const Credential& c) override {
        if (c.secret.size() > max_credential_secret_bytes)
            return fail("the secret is larger than " + std::to_string(max_credential_secret_bytes) + " bytes",
                        std::string(errc::invalid_argument));
        if (c.target.empty() || c.target.size() > max_name_bytes || c.user_name.size() > max_name_bytes ||
            c.target.find('\0') != std::string::npos || c.user_name.find('\0') != std::string::npos)
            return fail("the target or user name is empty, too long or holds a NUL", std::string(errc::invalid_argument));
        MutexLock g(mu_);
        const CallLimit limit(limit_);
        meet_the_keyring_that_answers_now();
        GHashTable* attrs = target_attributes(c.target);
        g_hash_table_insert(attrs, g_strdup("user"), g_strndup(c.user_name.data(), c.user_name.size()));
        g_hash_table_insert(attrs, g_strdup("comment"), g_strndup(c.comment.data(), c.comment.size()));
        SecretValue* v = secret_value_new(c.secret.data(), static_cast<gssize>(c.secret.size()), "application/octet-stream");
        GError* e = nullptr;
        const std::string label = "Tarnwick: " + c.target;
        gboolean ok = secret_password_storev_binary_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                                         limit.cancellable(), &e);
        secret_value_unref(v);
        g_hash_table_unref(attrs);
        remember_the_keyring_met();
        if (e) return fail(limit.error_of(e, "storing the credential"));
        if (!ok) return fail("the Secret Service refused the credential", std::string(errc::access_denied));
        return {};
    }

    Result<Credential> read(std::string_view target) override {
        MutexLock g(mu_);
        const CallLimit limit(limit_);
        meet_the_keyring_that_answers_now();
        SecretCollection* login = TW_TRY(login_keyring(limit));
        remember_the_keyring_met();
        GHashTable* attrs = target_attributes(target);
        GError* e = nullptr;
        GList* items = secret_collection_search_sync(
            login, schema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK),
            limit.cancellable(), &e);
        g_hash_table_unref(attrs);
        g_object_unref(login);
        if (e) return fail(limit.error_of(e, "reading the credential"));
        if (!items) return fail("no credential named " + std::string(target), std::string(errc::not_found));
        auto* item = static_cast<SecretItem*>(items->data);
        Credential c;
        c.target = std::string(target);
        if (GHashTable* a = secret_item_get_attributes(item)) {
            if (auto* u = static_cast<const char*>(g_hash_table_lookup(a, "user"))) c.user_name = u;
            if (auto* m = static_cast<const char*>(g_hash_table_lookup(a, "comment"))) c.comment = m;
            g_hash_table_unref(a);
        }
        if (SecretValue* v = secret_item_get_secret(item)) {
            gsize n = 0;
            const gchar* bytes = secret_value_get(v, &n);
            c.secret.assign(bytes, n);
            secret_value_unref(v);
        }
        g_list_free_full(items, g_object_unref);
        return c;
    }

    Result<void> remove(std::string_view target) override {
        MutexLock g(mu_);
        const CallLimit limit(limit_);
        meet_the_keyring_that_answers_now();
        SecretCollection* login = TW_TRY(login_keyring(limit));
        remember_the_keyring_met();
        GHashTable* attrs = target_attributes(target);
        GError* e = nullptr;
        GList* items = secret_collection_search_sync(login, schema(), attrs,
                                                     static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL),
                                                     limit.cancellable(), &e);
        g_hash_table_unref(attrs);
        g_object_unref(login);
        if (e) return fail(limit.error_of(e, "removing the credential"));
        if (!items) return fail("no credential named " + std::string(target), std::string(errc::not_found));
        for (GList* i = items; i != nullptr && e == nullptr; i = i->next)
            (void)secret_item_delete_sync(static_cast<SecretItem*>(i->data), limit.cancellable(), &e);
        g_list_free_full(items, g_object_unref);
        if (e) return fail(limit.error_of(e, "removing the credential"));
        return {};
    }

private:
    std::chrono::milliseconds limit_;
    // One keyring call at a time; it guards the calls, no field.
    Mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_credentials(std::chrono::milliseconds limit) {
    return std::make_shared<SecretStore>(limit);
}

}  // namespace tarnwick::platform::linux_backend
