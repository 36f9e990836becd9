// The referral programme's requests to the account service, and the claim of
// a held invite: a friend's code that arrived by a link or on a sign-in
// callback is kept in the referral record until it can be claimed for the
// account signed in now. A claim the service refuses marks the code as
// refused for that account, so the same account does not ask again while a
// later account still can.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "core/account/auth.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::account::referrals {

// For a referral link ("tarnwick://referral" then "#", "/" or "?" and a
// query): the value of its `code` (empty when missing, or when anything
// else follows the prefix). Nothing for a link of another kind.
std::optional<std::string> referral_link_code(std::string_view link);

struct ReferralError {
    std::string message;            // ready to show
    std::optional<int> status;      // of the reply; none when no reply came
};

struct ServiceDeps {
    // The session file and refresh settings.
    std::function<auth::AuthSettings()> auth_settings;
    // The application address of the account service (the test endpoint in
    // test mode), without a trailing slash.
    std::function<std::string()> app_base;
};

// One request to the referral endpoints with the signed-in user's access
// token: 10 s to connect, 20 s in all; the reply as JSON (a body that is not
// JSON is null).
std::expected<nlohmann::json, ReferralError> request(const ServiceDeps& deps, const std::string& method,
                                                     const std::string& path,
                                                     const std::optional<nlohmann::json>& body);

// `request` with the error reduced to its message.
std::expected<nlohmann::json, std::string> call(const ServiceDeps& deps, const std::string& method,
                                                const std::string& path, const std::optional<nlohmann::json>& body);

struct ClaimDeps {
    ServiceDeps service;
    std::function<std::filesystem::path()> app_data;
    std::function<void(const std::string&, const nlohmann::json&)> capture;
};

// Claims held invites one at a time.
class HeldInviteClaimer {
public:
    explicit HeldInviteClaimer(ClaimDeps deps) : deps_(std::move(deps)) {}
    // Claims the held invite for the account signed in now, if there is one
    // and the service did not already refuse it for this account. Never fails.
    void claim();

private:
    ClaimDeps deps_;
    Mutex lock_;  // one claim of the held invite at a time
};

// `referral_claim_code` {code}: claims a code the user typed (trimmed of
// white space, sent as it is otherwise) for the signed-in account. On success
// the held invite is cleared, "referral_code_claimed" {via: "typed"} is
// recorded, and the service's reply is the answer; a failure answers the
// request's message and changes nothing.
void register_referral_claim_command(CommandTable& table, ClaimDeps deps);

}  // namespace tarnwick::gui::account::referrals
