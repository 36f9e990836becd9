#include "gui/account/auth_local.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "core/net/http.h"
#include "core/settings/config.h"
#include "gui/shell/account_commands.h"

namespace tarnwick::gui::account {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const auto& auth_local_log() {
    static const auto l = log::get("tarnwick_lib::auth");
    return l;
}

AuthDeps with_defaults(AuthDeps d) {
    if (!d.auth_settings) d.auth_settings = [] { return auth::AuthSettings::current(); };
    if (!d.spawn) d.spawn = [](std::function<void()> f) { f(); };
    if (!d.signed_in) d.signed_in = std::make_shared<std::atomic<bool>>(false);
    return d;
}

json status_json(const AuthStatus& s) { return json(auth_status_json(s)); }

}  // namespace

std::string credential_target(std::string_view entry) { return fmt::format("{}.{}", entry, kCredentialService); }

void emit_auth_changed(const AuthDeps& deps, HostServices* host, bool signed_in) {
    if (host != nullptr) host->emit("auth-changed", {{"signed_in", signed_in}});
    if (deps.auth_changed) deps.auth_changed(signed_in);
}

void wipe_local_auth(const AuthDeps& deps, HostServices* host, bool apply_ui) {
    const fs::path file = deps.auth_settings ? deps.auth_settings().session_file : auth::session_path();
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
        auth_local_log().warn("wipe_local_auth: clearing session failed: removing {}: {}", file.string(), ec.message());
    if (auto store = deps.credentials ? deps.credentials() : nullptr) {
        for (const char* entry : kSessionEntries) (void)store->remove(credential_target(entry));
    }
    if (deps.signed_in) deps.signed_in->store(false);
    emit_auth_changed(deps, host, false);
    if (apply_ui && deps.onboarding_complete && deps.onboarding_complete() && deps.apply_signed_out_state)
        deps.apply_signed_out_state();
}

void revoke_remote_session(const AuthDeps& deps, const std::string& session_token) {
    const auto settings = deps.auth_settings ? deps.auth_settings() : auth::AuthSettings::current();
    if (settings.account_service_base.empty()) return;  // no service to tell
    net::Request r;
    r.method = "POST";
    r.url = settings.account_service_base + "/api/auth/sign-out";
    r.headers = {{"Authorization", "Bearer " + session_token}, {"Content-Type", "application/json"}};
    r.body = "{}";
    r.connect_timeout = settings.connect_timeout;
    r.timeout = settings.request_timeout;
    auto reply = net::perform(r);
    if (!reply.ok()) auth_local_log().warn("sign-out: remote revoke failed: {}", reply.to_error().to_string());
}

Result<json> account_status(const AuthDeps& raw, HostServices* host) {
    const AuthDeps d = with_defaults(raw);
    const auto settings = d.auth_settings();
    auto session = auth::load_session(settings.session_file);
    if (!session) return status_json(AuthStatus{});
    const json local = status_json(local_auth_status(session));

    auto token = auth::current_access_token(settings);
    if (!token) {
        if (token.error().kind == auth::AuthError::Kind::Revoked) {
            if (!session->access_token.empty()) {
                auth_local_log().info("auth_status: refresh token revoked; signing out locally");
                wipe_local_auth(d, host, true);
                return status_json(AuthStatus{});
            }
            auth_local_log().info("auth_status: first mint rejected for a fresh session; deferring the verdict");
            return local;
        }
        auth_local_log().warn("auth_status: token refresh failed (transient): {}", token.error().display());
        return local;
    }
    // Without an application address there is nobody to ask: the session
    // file is all that is known.
    const std::string base = d.app_base();
    if (base.empty()) return local;

    net::Request r;
    r.url = base + kAccountStatusPath;
    r.headers = {{"Authorization", "Bearer " + *token}};
    r.connect_timeout = settings.connect_timeout;
    r.timeout = settings.request_timeout;
    auto reply = net::perform(r);
    if (!reply.ok()) {
        auth_local_log().warn("auth_status: account status request failed: {}", reply.to_error().to_string());
        return fail(kServiceUnreachable);
    }
    if (reply.status < 200 || reply.status > 299) return local;

    json body;
    try {
        body = json::parse(reply.body);
    } catch (const json::exception& e) {
        return fail(fmt::format("could not read the account status: {}", e.what()));
    }
    auto member = [&](const char* key) -> Result<std::optional<std::string>> {
        if (!body.is_object()) return fail("could not read the account status: expected an object");
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return fail(fmt::format("could not read the account status: `{}` is not a string", key));
        return std::optional<std::string>(it->get<std::string>());
    };
    auto email = TW_TRY(member("email"));
    auto name = TW_TRY(member("name"));
    AuthStatus s = local_auth_status(session);
    if (email) s.email = *email;
    s.name.reset();
    if (name) {
        const auto b = name->find_first_not_of(" \t\r\n\f\v");
        if (b != std::string::npos) s.name = name->substr(b, name->find_last_not_of(" \t\r\n\f\v") - b + 1);
    }
    return status_json(s);
}

void register_auth_commands(CommandTable& t, AuthDeps raw) {
    const AuthDeps d = with_defaults(std::move(raw));
    register_command(t, "auth_sign_out", [d](const json&, CommandContext& c) -> Result<json> {
        auto session = auth::load_session(d.auth_settings().session_file);
        wipe_local_auth(d, c.host, true);
        if (session) {
            std::string token = session->refresh_token;
            d.spawn([d, token] { revoke_remote_session(d, token); });
        }
        return nullptr;
    });
    register_command(t, "auth_status", [d](const json&, CommandContext& c) -> Result<json> {
        return account_status(d, c.host);
    });
}

}  // namespace tarnwick::gui::account
