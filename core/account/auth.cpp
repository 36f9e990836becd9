#include "core/account/auth.h"

#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_state.h"
#include "base/log.h"
#include "base/private_file.h"
#include "core/net/http.h"
#include "core/settings/config.h"
#include "platform/file_lock.h"

namespace stdfs = std::filesystem;
using json = nlohmann::json;

namespace tarnwick::auth {

namespace {

constexpr std::string_view TARGET = "tarnwick_core::auth";
constexpr int MAX_ATTEMPTS = 3;
constexpr std::chrono::milliseconds BACKOFF[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(750)};
constexpr std::int64_t ASSUMED_LIFETIME_SECS = 600;

std::int64_t system_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : secs;
}

// Parses one JSON value with nothing but white space after it, refusing
// objects at the top level that repeat a member name.
std::optional<json> parse_strict(std::string_view text) {
    bool duplicate = false;
    std::vector<std::set<std::string>> keys_by_depth;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        auto d = static_cast<std::size_t>(depth);
        if (event == json::parse_event_t::object_start) {
            if (keys_by_depth.size() <= d + 1) keys_by_depth.resize(d + 2);
            keys_by_depth[d + 1].clear();
        } else if (event == json::parse_event_t::key) {
            if (keys_by_depth.size() <= d) keys_by_depth.resize(d + 1);
            if (!keys_by_depth[d].insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (j.is_discarded() || duplicate) return std::nullopt;
    return j;
}

std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

Error os_error(const std::error_code& ec) { return Error(ec.message(), "io"); }

}  // namespace

std::string AuthError::display() const {
    switch (kind) {
        case Kind::NotSignedIn: return "not signed in";
        case Kind::Revoked: return "session expired; please sign in again";
        default: return cause.contexts().empty() ? cause.message() : cause.contexts().back();
    }
}

AuthSettings::AuthSettings()
    : session_file(session_path()),
      now(system_now),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

AuthSettings AuthSettings::from_config(const config::Config& cfg) {
    AuthSettings s;
    s.account_service_base = cfg.account_service_base_url;
    while (!s.account_service_base.empty() && s.account_service_base.back() == '/')
        s.account_service_base.pop_back();
    return s;
}

AuthSettings AuthSettings::current() {
    auto cfg = config::load_config();
    if (!cfg) {
        log::get(TARGET).warn("settings could not be read, the account service address is unknown: {}",
                              cfg.error().to_string());
        return AuthSettings();
    }
    return from_config(*cfg);
}

// ---- session file --------------------------------------------------------------

stdfs::path session_path() { return config::data_dir() / "session.json"; }

std::optional<Session> parse_session_text(std::string_view text) {
    auto j = parse_strict(text);
    if (!j || !j->is_object()) return std::nullopt;
    Session s;
    auto str = [&](const char* key, std::string& out) {
        auto it = j->find(key);
        if (it == j->end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!str("access_token", s.access_token) || !str("refresh_token", s.refresh_token) ||
        !str("user_id", s.user_id))
        return std::nullopt;
    auto exp = j->find("expires_at");
    if (exp == j->end()) return std::nullopt;
    auto e = as_i64(*exp);
    if (!e) return std::nullopt;
    s.expires_at = *e;
    auto kind = j->find("auth_kind");
    if (kind == j->end() || !decode_auth_kind(*kind)) return std::nullopt;
    auto email = j->find("email");
    if (email != j->end() && !email->is_null()) {
        if (!email->is_string()) return std::nullopt;
        s.email = email->get<std::string>();
    }
    return s;
}

Result<void> decode_auth_kind(const json& value) {
    constexpr std::string_view kOnly = "better_auth";
    if (value.is_object()) {
        // The one-member map form of the same value, {"better_auth": null}.
        if (value.size() != 1) return fail("invalid type: object, expected value of enum AuthKind");
        // The member through an iterator that outlives the statement: a
        // reference bound to *items().begin() names the proxy temporary the
        // statement ends.
        const auto member = value.begin();
        const auto& key = member.key();
        const auto& inner = member.value();
        if (key != kOnly) return fail(fmt::format("unknown variant `{}`, expected `{}`", key, kOnly));
        if (!inner.is_null()) return fail("invalid type: expected unit variant AuthKind::BetterAuth");
        return {};
    }
    if (!value.is_string()) return fail("invalid type, expected value of enum AuthKind");
    const auto& text = value.get_ref<const std::string&>();
    if (text != kOnly) return fail(fmt::format("unknown variant `{}`, expected `{}`", text, kOnly));
    return {};
}

std::optional<Session> parse_session_json(const stdfs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return parse_session_text(*bytes);
}

std::string session_to_json(const Session& s) {
    nlohmann::ordered_json j;
    j["access_token"] = s.access_token;
    j["refresh_token"] = s.refresh_token;
    j["expires_at"] = s.expires_at;
    j["user_id"] = s.user_id;
    j["email"] = s.email ? nlohmann::ordered_json(*s.email) : nlohmann::ordered_json(nullptr);
    j["auth_kind"] = "better_auth";
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Session> load_session(const stdfs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;  // missing or unreadable: signed out
    if (auto s = parse_session_text(*bytes)) return s;
    // Damaged: keep its content beside it and count as signed out. The file
    // is re-read first so that a session written a moment ago is never the
    // one moved aside.
    auto again = read_file(path);
    if (again && *again == *bytes) {
        stdfs::path broken = broken_sibling(path);
        std::error_code ec;
        stdfs::rename(path, broken, ec);
        log::get(TARGET).warn("session.json is damaged; signed out and moved it to {}{}", broken.string(),
                              ec ? fmt::format(" (failed: {})", ec.message()) : std::string());
        return std::nullopt;
    }
    return again ? parse_session_text(*again) : std::nullopt;
}

std::optional<Session> load_session() { return load_session(session_path()); }

Result<void> save_session(const Session& s, const stdfs::path& path) {
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error(ec));
    // A uniquely named temporary file: two processes that save at once (when
    // the refresh lock was contended) must never mix their bytes.
    return private_file::replace(path, session_to_json(s), 0600);
}

Result<void> save_session(const Session& s) { return save_session(s, session_path()); }

// ---- claims ------------------------------------------------------------------------

std::optional<TokenClaims> decode_token_claims(std::string_view token) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto payload = token.substr(dot + 1);
    if (auto next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);

    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (payload.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : payload) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    auto j = json::parse(bytes, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    TokenClaims claims;
    if (!j.is_object()) return claims;
    if (auto it = j.find("sub"); it != j.end() && it->is_string()) claims.sub = it->get<std::string>();
    if (auto it = j.find("email"); it != j.end() && it->is_string()) claims.email = it->get<std::string>();
    if (auto it = j.find("exp"); it != j.end()) claims.exp = as_i64(*it);
    return claims;
}

// ---- refresh -------------------------------------------------------------------------

std::string status_line(long code) { return fmt::format("{} {}", code, net::reason_phrase(code)); }

namespace {

struct HttpOutcome {
    long status = 0;  // 0 when no response arrived
    std::string body;
    bool body_complete = false;
    std::string error;  // transport failure text
};

HttpOutcome http_get(const AuthSettings& settings, const std::string& url, std::string_view bearer) {
    net::Request r;
    r.url = url;
    r.headers = {{"Authorization", "Bearer " + std::string(bearer)}};
    r.connect_timeout = settings.connect_timeout;
    r.timeout = settings.request_timeout;
    net::Reply reply = net::perform(r);
    HttpOutcome out;
    out.status = reply.status;
    out.body = std::move(reply.body);
    out.body_complete = reply.ok();
    if (!reply.ok()) out.error = reply.error;
    return out;
}

}  // namespace

AuthResult<Session> refresh_session(const AuthSettings& settings, std::string_view refresh_token) {
    auto logger = log::get(TARGET);
    if (settings.account_service_base.empty())
        return std::unexpected(AuthError::transient(
            Error("the account service is not configured (set account_service_base_url in config.toml)",
                  "not_configured")));
    const std::string url = settings.account_service_base + "/api/auth/token";
    HttpOutcome reply;
    for (int attempt = 1;; ++attempt) {
        reply = http_get(settings, url, refresh_token);
        if (reply.status != 0) break;
        logger.warn("auth refresh request failed attempt={} max_attempts={} error={}", attempt, MAX_ATTEMPTS,
                    reply.error);
        if (attempt == MAX_ATTEMPTS)
            return std::unexpected(AuthError::transient(
                Error(fmt::format("could not reach authentication service after {} attempts: {}", MAX_ATTEMPTS,
                                  reply.error),
                      "unreachable")));
        settings.sleep(BACKOFF[attempt - 1]);
    }

    std::string body = reply.body_complete ? reply.body : std::string();
    if (reply.status >= 200 && reply.status <= 299) {
        auto parse_failure = [](std::string why) {
            Error e(std::move(why), "parse");
            e.context("parsing token response");
            return std::unexpected(AuthError::transient(std::move(e)));
        };
        if (!reply.body_complete) return parse_failure("reading the body failed: " + reply.error);
        auto j = parse_strict(reply.body);
        if (!j) return parse_failure("the body is not a JSON value with unique members");
        auto tok = j->is_object() ? j->find("token") : j->end();
        if (!j->is_object() || tok == j->end() || !tok->is_string())
            return parse_failure("missing string field `token`");
        Session s;
        s.access_token = tok->get<std::string>();
        s.refresh_token = std::string(refresh_token);
        auto claims = decode_token_claims(s.access_token).value_or(TokenClaims{});
        s.user_id = claims.sub.value_or("");
        s.email = claims.email;
        s.expires_at = claims.exp ? *claims.exp : settings.now() + ASSUMED_LIFETIME_SECS;
        return s;
    }
    if (reply.status == 401 || reply.status == 403) {
        logger.info("better auth session rejected ({}): {}", status_line(reply.status), body);
        return std::unexpected(AuthError::revoked());
    }
    return std::unexpected(AuthError::transient(
        Error(fmt::format("token mint failed ({}): {}", status_line(reply.status), body), "http_status")));
}

// ---- locks -----------------------------------------------------------------------------

Mutex& refresh_mutex() {
    static Mutex m;
    return m;
}

RefreshLockGuard::RefreshLockGuard(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}
RefreshLockGuard::RefreshLockGuard(RefreshLockGuard&&) noexcept = default;
RefreshLockGuard& RefreshLockGuard::operator=(RefreshLockGuard&&) noexcept = default;
RefreshLockGuard::~RefreshLockGuard() = default;

stdfs::path refresh_lock_path(const stdfs::path& session_file) {
    stdfs::path p = session_file;
    return p.replace_extension(".lock");
}

std::optional<RefreshLockGuard> acquire_refresh_lock(const AuthSettings& settings) {
    auto logger = log::get(TARGET);
    stdfs::path path = refresh_lock_path(settings.session_file);
    std::error_code ec;
    if (!stdfs::is_directory(path.parent_path(), ec)) {
        logger.debug("refresh lock: open {} failed: {}", path.string(),
                     ec ? ec.message() : std::string("the folder does not exist"));
        return std::nullopt;
    }
    for (int attempt = 1; attempt <= settings.lock_attempts; ++attempt) {
        auto lock = platform::FileLock::try_lock(path);
        if (lock) return RefreshLockGuard(std::make_unique<platform::FileLock>(std::move(*lock)));
        if (!lock.error().is("busy")) {
            logger.debug("refresh lock: open {} failed: {}", path.string(), lock.error().to_string());
            return std::nullopt;
        }
        settings.sleep(settings.lock_interval);
    }
    logger.debug("refresh lock: contended, proceeding without it");
    return std::nullopt;
}

// ---- provider -----------------------------------------------------------------------------

namespace {

AuthResult<std::string> refresh_and_save(const AuthSettings& settings, const Session& current,
                                         std::string_view who) {
    auto fresh = refresh_session(settings, current.refresh_token);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto saved = save_session(*fresh, settings.session_file); !saved)
        log::get(TARGET).warn("{}: refreshed but could not persist session: {}", who, saved.error().to_string());
    return fresh->access_token;
}

}  // namespace

AuthResult<std::string> current_access_token(const AuthSettings& settings) {
    auto session = load_session(settings.session_file);
    if (!session) return std::unexpected(AuthError::not_signed_in());
    if (settings.now() + REUSE_MARGIN_SECS < session->expires_at) return session->access_token;

    // The process's lock, then the file's, given back the other way round.
    MutexLock process_lock(refresh_mutex());
    const auto file_lock = acquire_refresh_lock(settings);
    session = load_session(settings.session_file);
    if (!session) return std::unexpected(AuthError::not_signed_in());
    // Another task or process may have refreshed while this one waited.
    if (settings.now() + REUSE_MARGIN_SECS < session->expires_at) return session->access_token;
    return refresh_and_save(settings, *session, "current_access_token");
}

AuthResult<std::string> current_access_token() { return current_access_token(AuthSettings::current()); }

AuthResult<std::string> force_refresh(const AuthSettings& settings) {
    auto session = load_session(settings.session_file);
    if (!session) return std::unexpected(AuthError::not_signed_in());
    const std::string seen = session->access_token;

    // The process's lock, then the file's, given back the other way round.
    MutexLock process_lock(refresh_mutex());
    const auto file_lock = acquire_refresh_lock(settings);
    session = load_session(settings.session_file);
    if (!session) return std::unexpected(AuthError::not_signed_in());
    if (session->access_token != seen) return session->access_token;
    return refresh_and_save(settings, *session, "force_refresh");
}

AuthResult<std::string> force_refresh() { return force_refresh(AuthSettings::current()); }

}  // namespace tarnwick::auth
