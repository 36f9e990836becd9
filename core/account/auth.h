// The signed-in account session: the session.json file, the refresh of its
// access token against the account service, the locks that keep refreshes
// apart within and across processes, and the access-token provider that
// every caller of the hosted gateway uses.
//
// The calls here block (file I/O, locks, one HTTP exchange with retries);
// asynchronous callers run them on the blocking-work pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::config {
struct Config;
}
namespace tarnwick::platform {
class FileLock;
}

namespace tarnwick::auth {

struct Session {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // Unix seconds
    std::string user_id;
    std::optional<std::string> email;
    // auth_kind is always "better_auth"; it has no other value to hold.
    bool operator==(const Session&) const = default;
};

struct AuthError {
    enum class Kind { NotSignedIn, Revoked, Transient };
    Kind kind = Kind::Transient;
    Error cause;  // for Transient

    static AuthError not_signed_in() { return {Kind::NotSignedIn, {}}; }
    static AuthError revoked() { return {Kind::Revoked, {}}; }
    static AuthError transient(Error e) { return {Kind::Transient, std::move(e)}; }
    // "not signed in", "session expired; please sign in again", or the
    // transient error's outermost message.
    std::string display() const;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

struct TokenClaims {
    std::optional<std::int64_t> exp;
    std::optional<std::string> sub;
    std::optional<std::string> email;
};

// Where the session lives and how the refresh reaches the account service.
struct AuthSettings {
    std::filesystem::path session_file;
    std::string account_service_base;  // scheme and host, no trailing slash
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{20'000};
    int lock_attempts = 40;
    std::chrono::milliseconds lock_interval{50};
    // Unix seconds now; injected by tests.
    std::function<std::int64_t()> now;
    // Pauses between refresh attempts and lock attempts; injected by tests.
    std::function<void(std::chrono::milliseconds)> sleep;

    AuthSettings();
    // The session in the data folder and the account service address setting.
    static AuthSettings from_config(const config::Config& cfg);
    // from_config of the settings as they are now (load_config); defaults
    // when the settings cannot be read.
    static AuthSettings current();
};

// ---- session file ------------------------------------------------------------

// The data folder, then "session.json".
std::filesystem::path session_path();
// Parses session.json text; nothing for anything that is not a valid session.
std::optional<Session> parse_session_text(std::string_view text);
// Checks a session's `auth_kind` member: "better_auth", written as that
// string or as an object whose one member "better_auth" is null. Anything
// else is "unknown variant `...`, expected `better_auth`" or a type error.
Result<void> decode_auth_kind(const nlohmann::json& value);
// Reads and parses the file; nothing when it is missing or invalid.
std::optional<Session> parse_session_json(const std::filesystem::path& path);
// The pretty-printed form that save_session writes.
std::string session_to_json(const Session& s);
// The session, or nothing when signed out. A file that exists but is not a
// valid session is moved aside to session.json.broken (and logged), so the
// user is signed out and the damaged content is kept for inspection.
std::optional<Session> load_session(const std::filesystem::path& path);
std::optional<Session> load_session();
// Writes the whole session atomically with mode 0600. Writers hold the
// refresh locks (see acquire_refresh_lock).
Result<void> save_session(const Session& s, const std::filesystem::path& path);
Result<void> save_session(const Session& s);

// ---- token refresh -----------------------------------------------------------

// The claims of an access token (payload not verified), or nothing.
std::optional<TokenClaims> decode_token_claims(std::string_view token);
// One refresh exchange: GET {base}/api/auth/token with the refresh token as
// bearer; three attempts on transport failures, statuses never retried.
AuthResult<Session> refresh_session(const AuthSettings& settings, std::string_view refresh_token);

// ---- refresh locks -------------------------------------------------------------

// Serialises refreshes and session writes within this process.
Mutex& refresh_mutex();

// The cross-process lock on session.lock; released when destroyed.
class RefreshLockGuard {
public:
    RefreshLockGuard(RefreshLockGuard&&) noexcept;
    RefreshLockGuard& operator=(RefreshLockGuard&&) noexcept;
    ~RefreshLockGuard();

private:
    friend std::optional<RefreshLockGuard> acquire_refresh_lock(const AuthSettings&);
    explicit RefreshLockGuard(std::unique_ptr<platform::FileLock> lock);
    std::unique_ptr<platform::FileLock> lock_;
};

// session.lock beside session.json.
std::filesystem::path refresh_lock_path(const std::filesystem::path& session_file);
// Takes the lock within lock_attempts tries lock_interval apart; nothing
// when it cannot be opened or stays held (the caller goes on without it).
std::optional<RefreshLockGuard> acquire_refresh_lock(const AuthSettings& settings);

// ---- access token provider -------------------------------------------------------

// Seconds of validity a stored token must have left to be used as it is.
inline constexpr std::int64_t REUSE_MARGIN_SECS = 120;

// The token to send to the gateway: the stored one while it has more than
// the margin left, else a refreshed one (saved for every process).
AuthResult<std::string> current_access_token(const AuthSettings& settings);
AuthResult<std::string> current_access_token();
// A fresh token after the gateway rejected the stored one; no request is
// made when another task or process has already replaced it.
AuthResult<std::string> force_refresh(const AuthSettings& settings);
AuthResult<std::string> force_refresh();

// ---- gateway calls ---------------------------------------------------------------

inline constexpr std::string_view AUTH_FAILED_PREFIX =
    "authentication failed (session expired); please sign in again: ";

// One attempt of a gateway call that carries the signed-in session.
// `send(token)` makes the request with "Bearer " + token and returns a
// Result of the caller's reply; `status(reply)` gives its HTTP status. A 401
// forces one refresh and one more request, whose reply is final. Sign-in
// failures come back as errors with the code "auth", which are never worth
// retrying.
template <class Send, class Status>
auto send_with_session(const AuthSettings& settings, Send&& send, Status&& status)
    -> decltype(send(std::string())) {
    auto token = current_access_token(settings);
    if (!token) return fail(Error(token.error().display(), "auth"));
    auto reply = send(*token);
    if (!reply || status(*reply) != 401) return reply;
    auto fresh = force_refresh(settings);
    if (!fresh) return fail(Error(std::string(AUTH_FAILED_PREFIX) + fresh.error().display(), "auth"));
    return send(*fresh);
}

// "401 Unauthorized"; unknown codes get "<unknown status code>".
std::string status_line(long code);

}  // namespace tarnwick::auth
