// The desktop program's side of the account session: whether a user is
// signed in, the "auth-changed" event that tells every page, the sign-out
// with its local wipe and remote revocation, and the account status the
// pages show.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/auth.h"
#include "gui/commands/command.h"
#include "platform/credentials.h"

namespace tarnwick::gui::account {

// The service name the program's credential-store entries belong to.
inline constexpr const char* kCredentialService = "com.velto.tarnwick";
// Every entry a session may have left in the credential store, the current
// one first.
inline constexpr const char* kSessionEntries[] = {"auth-session-token-v2", "auth-session-token",
                                                  "supabase-refresh-token-v2", "supabase-refresh-token"};
// "<entry>.com.velto.tarnwick".
std::string credential_target(std::string_view entry);

// The account status request on the application address.
inline constexpr const char* kAccountStatusPath = "/account/status";
inline constexpr const char* kServiceUnreachable =
    "Tarnwick couldn't reach the account service. Check your connection and try again.";

struct AuthDeps {
    // Where the session lives and how it is refreshed; default: the settings'.
    std::function<auth::AuthSettings()> auth_settings;
    // The application address (the test endpoint in test mode); default: the settings'.
    std::function<std::string()> app_base;
    // The credential store; may give null when the desktop has none.
    std::function<std::shared_ptr<platform::CredentialStore>()> credentials;
    // The signed-in flag the tray and other parts read.
    std::shared_ptr<std::atomic<bool>> signed_in;
    std::function<bool()> onboarding_complete;
    // Puts the windows into their signed-out form.
    std::function<void()> apply_signed_out_state;
    // Runs work in the background, on a thread its owner joins at the
    // program's end; default: at once, on the calling thread.
    std::function<void(std::function<void()>)> spawn;
    // The program's own listeners of a change of sign-in state.
    std::function<void(bool signed_in)> auth_changed;
};

// Sends "auth-changed" {"signed_in": state} to every window and to the
// program's own listeners.
void emit_auth_changed(const AuthDeps& deps, HostServices* host, bool signed_in);

// Forgets the session on this machine: the session file, the credential
// entries, the flag; tells the pages; with `apply_ui`, and once onboarding
// is complete, the windows take their signed-out form. Never fails.
void wipe_local_auth(const AuthDeps& deps, HostServices* host, bool apply_ui);

// Asks the account service to end the session of `session_token`; failures
// to reach it are logged, any answer ends it.
void revoke_remote_session(const AuthDeps& deps, const std::string& session_token);

// The account status: the stored session checked against the account
// service (a refused session is wiped), with the name the service knows.
Result<nlohmann::json> account_status(const AuthDeps& deps, HostServices* host);

// `auth_sign_out` and `auth_status`.
void register_auth_commands(CommandTable& table, AuthDeps deps);

}  // namespace tarnwick::gui::account
