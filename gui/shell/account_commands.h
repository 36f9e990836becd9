// The sign-in window's commands: showing the "login" window, starting the
// browser sign-in and the account status from the stored session alone
// (quitting from the sign-in page is the shell's `quit_app`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/account/auth.h"
#include "core/account/auth_sign_in.h"
#include "gui/commands/command.h"

namespace tarnwick::gui {

// The account status the pages see, always with these four members in
// this order.
struct AuthStatus {
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> user_id;
};
nlohmann::ordered_json auth_status_json(const AuthStatus& s);
// What the stored session alone says: signed in with its e-mail and user
// id (an empty id as none), the name unknown; signed out without a session.
AuthStatus local_auth_status(const std::optional<auth::Session>& session);

struct AccountCommandDeps {
    std::shared_ptr<auth::PendingSignInSlot> pending;
    // Whether a window with this label exists.
    std::function<bool(const std::string& label)> window_exists;
    // Centres the window on its monitor, then shows and focuses it on the
    // main thread; fails only when the step cannot be queued.
    std::function<Result<void>(const std::string& label)> present_window;
    // Opens an address in the user's browser.
    std::function<Result<void>(const std::string& url)> open_url;
    // The account service's base address; default: the settings'.
    std::function<std::string()> account_base;
    // The stored session, read without changing anything; default: the
    // data folder's session.json.
    std::function<std::optional<auth::Session>()> read_session;
};

void register_account_commands(CommandTable& table, AccountCommandDeps deps);

}  // namespace tarnwick::gui
