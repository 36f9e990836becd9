// Signing in to the account with an e-mail address and a password, creating
// an account the same way, the confirmation and reset e-mails, the password
// change, and the completion every sign-in ends with.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/account/auth_sign_in.h"
#include "gui/account/auth_local.h"

namespace tarnwick::gui::account {

inline constexpr const char* kServiceUnavailable =
    "The authentication service is temporarily unavailable. Please try again shortly.";

// "Tarnwick couldn't connect to the authentication service to <action>. ..."
std::string network_failure_message(std::string_view action);
// The reply's `message` string, else its `error` string, else `fallback`
// (a `message` that is not a string gives `fallback`).
std::string body_error_message(std::string_view body, std::string_view fallback);
// The user id and e-mail of a reply's `user` record, when it has one.
std::optional<std::pair<std::string, std::optional<std::string>>> parse_user_from_body(std::string_view body);
// A header value made only of visible ASCII and tabs; anything else is none.
std::optional<std::string> usable_token(const std::optional<std::string>& header);
// The display name a new account gets: the e-mail's part before the first "@".
std::string sign_up_name(std::string_view email);

struct SignInDeps {
    AuthDeps auth;
    // The program's application-data folder (for the claim marker).
    std::function<std::filesystem::path()> app_data;
    // Asks the daemon to register the bridge with the assistants now that an
    // account exists; runs in the background.
    std::function<void()> nudge_registration;
    // Brings the windows into their signed-in form.
    std::function<void()> show_signed_in_ui;
    // Claims a held referral invite for the new account; runs in the background.
    std::function<void()> claim_held_invite;
    // Opened when this program starts an e-mail sign-in, so that only then
    // an e-mailed link's code is traded (unset: such links are refused).
    std::shared_ptr<auth::PendingEmailFlow> email_flow;
};

// Saves the session (file, then credential store) and switches the program to
// signed in; the error text when the session file could not be written.
Result<void> complete_sign_in(const SignInDeps& deps, HostServices* host, const auth::Session& session);

// `auth_password_sign_in`, `auth_password_sign_up`, `auth_resend_confirmation`,
// `auth_request_password_reset` and `auth_change_password`.
void register_password_commands(CommandTable& table, SignInDeps deps);

}  // namespace tarnwick::gui::account
