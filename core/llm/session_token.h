// The access token of the signed-in session for the managed gateway, taken
// from the account session of this machine (session.json and its refresh).
#pragma once

#include <memory>
#include <optional>

#include "core/account/auth.h"
#include "core/llm/provider.h"

namespace tarnwick::llm {

class AccountSessionTokens final : public AccessTokenSource {
public:
    // Without settings, the session and account service of the current
    // settings are used (looked up at the first call).
    explicit AccountSessionTokens(std::optional<auth::AuthSettings> settings = std::nullopt);

    Result<std::string> current_access_token() override;
    Result<std::string> force_refresh() override;

private:
    const auth::AuthSettings& settings();
    std::optional<auth::AuthSettings> settings_;
};

// A sign-in failure as an error: its display text, with the code telling
// the kind apart (kSignInNotSignedIn, kSignInRevoked, kSignInTransient).
Error sign_in_error(const auth::AuthError& e);

}  // namespace tarnwick::llm
