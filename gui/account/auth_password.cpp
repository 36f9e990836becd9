#include "gui/account/auth_password.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "core/account/auth_session_write.h"
#include "core/net/http.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::account {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const auto& auth_password_log() {
    static const auto l = log::get("tarnwick_lib::auth");
    return l;
}

struct Reply {
    int status = 0;
    std::string body;
    std::optional<std::string> token_header;
};

// One request to the account service; an error is the no-reply message.
Result<Reply> post(const auth::AuthSettings& s, const std::string& path, const json& body, std::string_view action,
                   const std::optional<std::string>& bearer = std::nullopt) {
    net::Request r;
    r.method = "POST";
    r.url = s.account_service_base + path;
    r.headers = {{"Content-Type", "application/json"}};
    if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.connect_timeout = s.connect_timeout;
    r.timeout = s.request_timeout;
    auto reply = s.account_service_base.empty() ? net::Reply{.failure = net::Failure::Refused,
                                                             .error = "the account service is not configured"}
                                                : net::perform(r);
    if (!reply.ok()) {
        auth_password_log().warn("authentication network request failed error={} action={}", reply.to_error().to_string(), action);
        return fail(network_failure_message(action));
    }
    return Reply{reply.status, reply.body, reply.header("set-auth-token")};
}

bool success(int status) { return status >= 200 && status <= 299; }
bool service_failure(int status) { return status >= 500 && status <= 599; }

const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

json parse_or_null(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::exception&) {
        return nullptr;
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A session from a successful reply: the user record when the reply has one,
// else the token turned into a full session by the account service.
Result<json> finish(const SignInDeps& d, HostServices* host, const std::string& token, std::string_view body,
                    json answer) {
    auth::Session session;
    if (auto user = parse_user_from_body(body)) {
        session.refresh_token = token;
        session.user_id = user->first;
        session.email = user->second;
    } else {
        auto minted = auth::refresh_session(d.auth.auth_settings(), token);
        if (!minted) return fail(fmt::format("could not activate session: {}", minted.error().display()));
        session = *minted;
    }
    TW_TRY(complete_sign_in(d, host, session));
    return answer;
}

void store_refresh_token(const AuthDeps& d, const std::string& token) {
    auto store = d.credentials ? d.credentials() : nullptr;
    if (!store) {
        auth_password_log().warn("failed to store refresh token in the keyring: this desktop has no credential store");
        return;
    }
    const std::string entry = kSessionEntries[0];
    if (auto w = store->write({credential_target(entry), entry, token, "tarnwick account session"}); !w)
        auth_password_log().warn("failed to store refresh token in the keyring: {}", w.error().message());
    (void)store->remove(credential_target(kSessionEntries[2]));
}

}  // namespace

std::string network_failure_message(std::string_view action) {
    return fmt::format(
        "Tarnwick couldn't connect to the authentication service to {}. Check your connection and try again.", action);
}

std::string body_error_message(std::string_view body, std::string_view fallback) {
    const json v = parse_or_null(body);
    if (!v.is_object()) return std::string(fallback);
    if (const json* m = member(v, "message")) return m->is_string() ? m->get<std::string>() : std::string(fallback);
    if (const json* e = member(v, "error"); e && e->is_string()) return e->get<std::string>();
    return std::string(fallback);
}

std::optional<std::pair<std::string, std::optional<std::string>>> parse_user_from_body(std::string_view body) {
    const json v = parse_or_null(body);
    const json* user = member(v, "user");
    if (user == nullptr || !user->is_object()) return std::nullopt;
    const json* id = member(*user, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    std::optional<std::string> email;
    if (const json* e = member(*user, "email"); e && e->is_string()) email = e->get<std::string>();
    return std::make_pair(id->get<std::string>(), email);
}

std::optional<std::string> usable_token(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    for (unsigned char c : *header)
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
    return header;
}

std::string sign_up_name(std::string_view email) { return std::string(email.substr(0, email.find('@'))); }

Result<void> complete_sign_in(const SignInDeps& d, HostServices* host, const auth::Session& session) {
    const auto settings = d.auth.auth_settings();
    if (auto w = auth::write_session_locked(session, settings); !w) return fail(w.error().message());
    store_refresh_token(d.auth, session.refresh_token);
    const auto now = settings.now ? settings.now()
                                  : std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    if (now + auth::REUSE_MARGIN_SECS >= session.expires_at) {
        d.auth.spawn([d, host] {
            auto token = auth::current_access_token(d.auth.auth_settings());
            if (token) return;
            if (token.error().kind == auth::AuthError::Kind::Revoked) {
                auth_password_log().warn("first token mint after sign-in was rejected; signing out");
                if (host != nullptr) host->emit("auth-error", "Sign-in could not be completed. Please try again.");
                wipe_local_auth(d.auth, host, true);
                return;
            }
            auth_password_log().warn("first token mint after sign-in deferred (transient): {}", token.error().display());
        });
    }
    auth_password_log().info("signed in as {}", session.email.value_or("(unknown email)"));
    if (d.auth.signed_in) d.auth.signed_in->store(true);
    emit_auth_changed(d.auth, host, true);
    if (d.nudge_registration) d.auth.spawn(d.nudge_registration);
    if (d.claim_held_invite) d.auth.spawn(d.claim_held_invite);
    if (d.app_data) {
        if (const fs::path folder = d.app_data(); !folder.empty()) {
            std::error_code ec;
            fs::create_directories(folder / "tarnwick", ec);
            (void)write_file_atomic(folder / "tarnwick" / "claim-acknowledged", "");
        }
    }
    if (d.auth.onboarding_complete && d.auth.onboarding_complete() && d.show_signed_in_ui) d.show_signed_in_ui();
    return {};
}

void register_password_commands(CommandTable& t, SignInDeps d) {
    if (!d.auth.auth_settings) d.auth.auth_settings = [] { return auth::AuthSettings::current(); };
    if (!d.auth.spawn) d.auth.spawn = [](std::function<void()> f) { f(); };

    register_command(t, "auth_password_sign_in", [d](const json& a, CommandContext& c) -> Result<json> {
        auto email = TW_TRY(args::text(a, c, "email"));
        auto password = TW_TRY(args::text(a, c, "password"));
        // The confirmation e-mail a sign-in may send links back with this
        // state, which the link is checked against.
        const auto state = TW_TRY(auth::PendingEmailFlow::new_state());
        auto r = TW_TRY(post(d.auth.auth_settings(), "/api/auth/sign-in/email",
                             {{"email", email},
                              {"password", password},
                              {"callbackURL", auth::PendingEmailFlow::callback_link(state)}},
                             "sign in"));
        if (success(r.status)) {
            auto token = usable_token(r.token_header);
            if (!token) {
                auth_password_log().warn("sign-in succeeded but no set-auth-token header");
                return fail("Tarnwick received an invalid sign-in response. Please try again.");
            }
            return finish(d, c.host, *token, r.body, {{"needs_confirmation", false}});
        }
        if (service_failure(r.status)) {
            auth_password_log().warn("credential service failure status={} body={}", r.status, r.body);
            return fail(kServiceUnavailable);
        }
        if (r.status == 403) {
            if (d.email_flow) d.email_flow->open(state);
            return json{{"needs_confirmation", true}};
        }
        return fail(body_error_message(r.body, "Invalid email or password."));
    });

    register_command(t, "auth_password_sign_up", [d](const json& a, CommandContext& c) -> Result<json> {
        auto email = TW_TRY(args::text(a, c, "email"));
        auto password = TW_TRY(args::text(a, c, "password"));
        const auto state = TW_TRY(auth::PendingEmailFlow::new_state());
        auto r = TW_TRY(post(d.auth.auth_settings(), "/api/auth/sign-up/email",
                             {{"name", sign_up_name(email)},
                              {"email", email},
                              {"password", password},
                              {"callbackURL", auth::PendingEmailFlow::callback_link(state)}},
                             "sign up"));
        if (success(r.status)) {
            auto token = usable_token(r.token_header);
            if (!token) {
                const json body = parse_or_null(r.body);
                if (const json* t = member(body, "token"); t && t->is_string()) token = t->get<std::string>();
            }
            if (!token) {
                if (d.email_flow) d.email_flow->open(state);
                return json{{"signed_in", false}, {"needs_confirmation", true}};
            }
            return finish(d, c.host, *token, r.body, {{"signed_in", true}, {"needs_confirmation", false}});
        }
        if (service_failure(r.status)) {
            auth_password_log().warn("signup service failure status={} body={}", r.status, r.body);
            return fail(kServiceUnavailable);
        }
        return fail(body_error_message(r.body, "Sign-up failed. Please try again."));
    });

    register_command(t, "auth_resend_confirmation", [d](const json& a, CommandContext& c) -> Result<json> {
        auto email = TW_TRY(args::text(a, c, "email"));
        const auto state = TW_TRY(auth::PendingEmailFlow::new_state());
        auto r = TW_TRY(post(d.auth.auth_settings(), "/api/auth/send-verification-email",
                             {{"email", email}, {"callbackURL", auth::PendingEmailFlow::callback_link(state)}},
                             "resend the confirmation email"));
        if (success(r.status)) {
            if (d.email_flow) d.email_flow->open(state);
            return nullptr;
        }
        if (r.status == 429) return fail("Too many attempts. Please wait a minute and try again.");
        if (service_failure(r.status)) {
            auth_password_log().warn("resend confirmation service failure status={} body={}", r.status, r.body);
            return fail(kServiceUnavailable);
        }
        auth_password_log().warn("resend confirmation rejected status={} body={}", r.status, r.body);
        return fail(body_error_message(r.body,
                                       "Tarnwick couldn't resend the confirmation email right now. Please try again."));
    });

    register_command(t, "auth_request_password_reset", [d](const json& a, CommandContext& c) -> Result<json> {
        auto email = TW_TRY(args::text(a, c, "email"));
        auto r = TW_TRY(post(d.auth.auth_settings(), "/api/auth/request-password-reset", {{"email", email}},
                             "request a password reset"));
        if (success(r.status)) return nullptr;
        if (service_failure(r.status)) {
            auth_password_log().warn("password reset request service failure status={} body={}", r.status, r.body);
            return fail(kServiceUnavailable);
        }
        if (r.status == 429) return fail("Too many attempts — please wait a minute and try again.");
        auth_password_log().warn("password reset request rejected status={} body={}", r.status, r.body);
        return fail(
            body_error_message(r.body, "Tarnwick couldn't request a password reset right now. Please try again."));
    });

    register_command(t, "auth_change_password", [d](const json& a, CommandContext& c) -> Result<json> {
        auto current = TW_TRY(args::text(a, c, "currentPassword"));
        auto next = TW_TRY(args::text(a, c, "newPassword"));
        if (next.size() < 8) return fail("New password must be at least 8 characters");
        const auto settings = d.auth.auth_settings();
        auto session = auth::load_session(settings.session_file);
        if (!session) return fail("Could not verify your session. Try signing in again.");
        auto r = TW_TRY(post(settings, "/api/auth/change-password",
                             {{"currentPassword", current}, {"newPassword", next}, {"revokeOtherSessions", false}},
                             "change password", session->refresh_token));
        if (success(r.status)) return nullptr;
        if (service_failure(r.status)) {
            auth_password_log().warn("change password service failure status={} body={}", r.status, r.body);
            return fail(kServiceUnavailable);
        }
        auto message = body_error_message(r.body, "current password is incorrect");
        if (lower(message).find("invalid password") != std::string::npos) message = "current password is incorrect";
        return fail(message);
    });
}

}  // namespace tarnwick::gui::account
