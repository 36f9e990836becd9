#include "gui/shell/account_commands.h"

#include "base/log.h"

namespace tarnwick::gui {

using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

nlohmann::ordered_json auth_status_json(const AuthStatus& s) {
    nlohmann::ordered_json out;
    out["signed_in"] = s.signed_in;
    out["email"] = optional_text(s.email);
    out["name"] = optional_text(s.name);
    out["user_id"] = optional_text(s.user_id);
    return out;
}

AuthStatus local_auth_status(const std::optional<auth::Session>& session) {
    AuthStatus s;
    if (!session) return s;
    s.signed_in = true;
    s.email = session->email;
    if (!session->user_id.empty()) s.user_id = session->user_id;
    return s;
}

void register_account_commands(CommandTable& t, AccountCommandDeps d) {
    if (!d.account_base) d.account_base = [] { return auth::AuthSettings::current().account_service_base; };
    if (!d.read_session) d.read_session = [] { return auth::parse_session_json(auth::session_path()); };

    register_command(t, "open_login", [d](const json&, CommandContext&) -> Result<json> {
        if (!d.window_exists || !d.window_exists("login")) return fail("login window not found");
        TW_TRY(d.present_window("login"));
        return nullptr;
    });

    register_command(t, "auth_start", [d](const json&, CommandContext&) -> Result<json> {
        auto pending = TW_TRY(auth::new_pending_sign_in());
        const std::string challenge = auth::pkce_challenge(pending.verifier);
        const std::string state = pending.state;
        // Without an account service the address would lead nowhere.
        const std::string base = d.account_base();
        if (base.empty())
            return fail("the account service is not configured (set account_service_base_url in config.toml)");
        d.pending->replace(std::move(pending));
        TW_TRY(d.open_url(auth::browser_sign_in_url(base, challenge, state)));
        return nullptr;
    });

    register_command(t, "auth_status_local", [d](const json&, CommandContext&) -> Result<json> {
        // The pages read the members by name; the order is kept in the text form.
        return json(auth_status_json(local_auth_status(d.read_session())));
    });

}

}  // namespace tarnwick::gui
