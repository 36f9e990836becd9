// The browser sign-in's opening half: a PKCE pair (code verifier and its
// S256 challenge) and an anti-forgery state, kept until the browser hands
// the result back through a deep link, and the account service's sign-in
// address that carries them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"

namespace tarnwick::auth {

// `n` random bytes from the system's generator, in base64url without padding.
Result<std::string> random_token(std::size_t n);

// Base64url (no padding) of `bytes`.
std::string base64url(std::string_view bytes);

// The S256 challenge of a verifier: base64url of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);

struct PendingSignIn {
    std::string verifier;  // 64 characters
    std::string state;     // 32 characters
};

// The one browser sign-in in progress: a new start replaces the previous
// pair, so the older browser tab's answer no longer matches.
class PendingSignInSlot {
public:
    void replace(PendingSignIn pending);
    std::optional<PendingSignIn> current() const;
    // Empties the slot and gives what it held.
    std::optional<PendingSignIn> take();

private:
    mutable Mutex mu_;
    std::optional<PendingSignIn> pending_ GUARDED_BY(mu_);
};

// An e-mail sign-in this program started (a sign-up or a sign-in waiting
// for its confirmation e-mail, a resent confirmation): the e-mailed link's
// code is taken only when the link carries the state this program put in
// the link it asked the account service to send, while the flow is open,
// within `lifetime` of the last start, and only once. Without the state,
// a link of someone else's sign-in (mailed to them, handed on by a page)
// would sign this program into their account whenever the user happened to
// await a confirmation e-mail.
class PendingEmailFlow {
public:
    static constexpr std::chrono::minutes kLifetime{15};
    explicit PendingEmailFlow(std::chrono::steady_clock::duration lifetime = kLifetime) : lifetime_(lifetime) {}
    // A fresh state for the link of a flow about to start.
    static Result<std::string> new_state();
    // The link the account service is asked to mail for `state`:
    // "tarnwick://auth?flow=email&state=<state>".
    static std::string callback_link(std::string_view state);
    // Opens a flow whose link carries `state` (a later start replaces it).
    void open(std::string state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // True, once, while a flow is open, young enough and of `state`;
    // closes it then. A link of another state leaves the flow as it is.
    bool take(std::string_view state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    Mutex mu_;
    std::chrono::steady_clock::duration lifetime_;
    std::optional<std::chrono::steady_clock::time_point> opened_ GUARDED_BY(mu_);
    std::string state_ GUARDED_BY(mu_);
};

// A fresh pair: a 48-byte verifier and a 24-byte state.
Result<PendingSignIn> new_pending_sign_in();

// "<base>/desktop/start?provider=google&challenge=<challenge>&state=<state>",
// both values percent-encoded.
std::string browser_sign_in_url(std::string_view base, std::string_view challenge, std::string_view state);

}  // namespace tarnwick::auth
