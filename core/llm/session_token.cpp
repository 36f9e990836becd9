#include "core/llm/session_token.h"

namespace tarnwick::llm {

AccountSessionTokens::AccountSessionTokens(std::optional<auth::AuthSettings> settings)
    : settings_(std::move(settings)) {}

const auth::AuthSettings& AccountSessionTokens::settings() {
    if (!settings_) settings_ = auth::AuthSettings::current();
    return *settings_;
}

Error sign_in_error(const auth::AuthError& e) {
    switch (e.kind) {
        case auth::AuthError::Kind::NotSignedIn: return Error(e.display(), kSignInNotSignedIn);
        case auth::AuthError::Kind::Revoked: return Error(e.display(), kSignInRevoked);
        case auth::AuthError::Kind::Transient: break;
    }
    return Error(e.display(), kSignInTransient);
}

Result<std::string> AccountSessionTokens::current_access_token() {
    auto t = auth::current_access_token(settings());
    if (!t) return fail(sign_in_error(t.error()));
    return *t;
}

Result<std::string> AccountSessionTokens::force_refresh() {
    auto t = auth::force_refresh(settings());
    if (!t) return fail(sign_in_error(t.error()));
    return *t;
}

}  // namespace tarnwick::llm
