// The sign-in callback link "tarnwick://auth?...": the browser's answer to a
// sign-in begun with `auth_start`, or the confirmation link of a new e-mail
// account, traded at the account service for the session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/auth_sign_in.h"
#include "gui/account/auth_password.h"

namespace tarnwick::gui::account {

// The query of a link (after its first "?" or "#"), values percent-decoded
// where the result is UTF-8; a later key replaces an earlier one.
std::map<std::string, std::string> parse_link_query(std::string_view text);

// Whether `link` is a sign-in callback ("tarnwick://auth...").
bool is_auth_link(std::string_view link);

// Trades a one-time code (with the browser attempt's verifier, when there is
// one) for the session and completes the sign-in; failures reach the pages
// as "auth-error". `surface` brings the right window forward on success.
void exchange_desktop_code(const SignInDeps& deps, HostServices* host, const std::string& code,
                           const std::optional<std::string>& verifier, const std::function<void()>& surface);

struct AuthLinkDeps {
    SignInDeps sign_in;
    std::shared_ptr<auth::PendingSignInSlot> pending;
    // Brings the onboarding, sign-in or companion window forward.
    std::function<void()> surface_app;
    // Holds a friend's invite code that rode on the callback (`referral`).
    std::function<void(const std::string& code)> hold_invite;
};

// Handles one sign-in callback link: checks it against the pending browser
// attempt, tells the pages, and starts the exchange in the background.
void handle_auth_link(const AuthLinkDeps& deps, HostServices* host, std::string_view link);

}  // namespace tarnwick::gui::account
