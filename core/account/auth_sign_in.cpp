#include "core/account/auth_sign_in.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::auth {

namespace {

std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

Result<std::string> random_token(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // RAND_bytes takes an int count: large requests go in chunks.
    for (std::size_t done = 0; done < n;) {
        const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
        if (RAND_bytes(bytes.data() + done, static_cast<int>(chunk)) != 1) {
            const unsigned long code = ERR_get_error();
            return fail(fmt::format("could not generate secure random data: OS Error: {}", code & 0x7fffffffUL));
        }
        done += chunk;
    }
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void PendingSignInSlot::replace(PendingSignIn pending) {
    MutexLock lock(mu_);
    pending_ = std::move(pending);
}

std::optional<PendingSignIn> PendingSignInSlot::current() const {
    MutexLock lock(mu_);
    return pending_;
}

std::optional<PendingSignIn> PendingSignInSlot::take() {
    MutexLock lock(mu_);
    return std::exchange(pending_, std::nullopt);
}

Result<std::string> PendingEmailFlow::new_state() { return random_token(24); }

std::string PendingEmailFlow::callback_link(std::string_view state) {
    return "tarnwick://auth?flow=email&state=" + std::string(state);
}

void PendingEmailFlow::open(std::string state, std::chrono::steady_clock::time_point now) {
    MutexLock lock(mu_);
    opened_ = now;
    state_ = std::move(state);
}

bool PendingEmailFlow::take(std::string_view state, std::chrono::steady_clock::time_point now) {
    MutexLock lock(mu_);
    if (!opened_) return false;
    if (!(now >= *opened_ && now - *opened_ <= lifetime_)) {
        opened_.reset();
        state_.clear();
        return false;
    }
    // Compared in time independent of where they differ.
    if (state_.empty() || state.size() != state_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < state.size(); ++i)
        diff |= static_cast<unsigned char>(state[i]) ^ static_cast<unsigned char>(state_[i]);
    if (diff != 0) return false;
    opened_.reset();
    state_.clear();
    return true;
}

Result<PendingSignIn> new_pending_sign_in() {
    auto verifier = TW_TRY(random_token(48));
    auto state = TW_TRY(random_token(24));
    return PendingSignIn{std::move(verifier), std::move(state)};
}

std::string browser_sign_in_url(std::string_view base, std::string_view challenge, std::string_view state) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return fmt::format("{}/desktop/start?provider=google&challenge={}&state={}", b, percent_encode(challenge),
                       percent_encode(state));
}

}  // namespace tarnwick::auth
