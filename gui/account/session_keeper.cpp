#include "gui/account/session_keeper.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "gui/account/auth_local.h"
#include "platform/errors.h"

namespace tarnwick::gui::account {

namespace {

const auto& keeper_log() {
    static const auto l = log::get("tarnwick_lib::auth");
    return l;
}

constexpr const char* kCurrentEntry = "auth-session-token-v2";
constexpr const char* kLegacyEntry = "auth-session-token";
constexpr const char* kEarlierProviderEntry = "supabase-refresh-token-v2";

}  // namespace

SessionEntries::SessionEntries(std::function<std::shared_ptr<platform::CredentialStore>()> store)
    : store_(std::move(store)) {}

void SessionEntries::note_unavailable(const std::string& why) {
    if (warned_.exchange(true)) return;
    keeper_log().warn(
        "no keyring for the account session ({}); it is kept only in the owner-only session file {}", why,
        auth::session_path().string());
}

std::shared_ptr<platform::CredentialStore> SessionEntries::usable_store() {
    auto s = store_ ? store_() : nullptr;
    if (!s) note_unavailable("this desktop has no credential store");
    return s;
}

void SessionEntries::store_refresh_token(const std::string& token) {
    auto store = usable_store();
    if (!store) return;
    const std::string entry = kCurrentEntry;
    if (auto w = store->write({credential_target(entry), entry, token, "tarnwick account session"}); !w) {
        if (w.error().code() == platform::errc::unavailable)
            note_unavailable(w.error().message());
        else
            keeper_log().warn("failed to store refresh token in the keyring: {}", w.error().message());
    }
    delete_entry(kEarlierProviderEntry);
}

std::optional<std::string> SessionEntries::read_stored_token() {
    auto store = store_ ? store_() : nullptr;
    if (!store) return std::nullopt;
    auto c = store->read(credential_target(kCurrentEntry));
    if (!c) return std::nullopt;
    return c->secret;
}

std::optional<std::string> SessionEntries::legacy_stored_token() {
    std::call_once(legacy_once_, [this] {
        auto store = store_ ? store_() : nullptr;
        if (!store) return;
        if (auto c = store->read(credential_target(kLegacyEntry))) {
            keeper_log().info("found a pre-rotation credential in the secret store");
            legacy_ = c->secret;
        }
    });
    return legacy_;
}

void SessionEntries::delete_entry(const std::string& entry) {
    auto store = store_ ? store_() : nullptr;
    if (store) (void)store->remove(credential_target(entry));
}

bool remove_legacy_session(const std::filesystem::path& file) {
    auto text = try_read_file(file);
    if (!text) return false;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto it = j.find("auth_kind");
    if (it != j.end() && !(it->is_string() && it->get<std::string>() == "supabase")) return false;
    std::error_code ec;
    if (!std::filesystem::remove(file, ec)) {
        keeper_log().warn("could not remove legacy session {}: {}", file.string(), ec ? ec.message() : "not removed");
        return false;
    }
    return true;
}

void restore_from_credential_store(const KeeperDeps& d) {
    if (d.load_session()) return;
    bool legacy = false;
    auto token = d.entries->read_stored_token();
    if (!token) {
        token = d.entries->legacy_stored_token();
        legacy = token.has_value();
    }
    if (!token) return;
    auto minted = d.mint_session(*token);
    if (!minted) {
        if (minted.error().kind == auth::AuthError::Kind::Revoked) {
            keeper_log().info("refresh loop: stored token revoked; clearing its secret-store entry");
            d.entries->delete_entry(kCurrentEntry);
            if (legacy) d.entries->delete_entry(kLegacyEntry);
        } else {
            keeper_log().debug("refresh loop: secret-store restore deferred (transient): {}", minted.error().display());
        }
        return;
    }
    if (auto w = d.write_session(*minted); !w) {
        keeper_log().warn("refresh loop: could not save restored session: {}", w.error().message());
        return;
    }
    d.entries->store_refresh_token(minted->refresh_token);
    keeper_log().info("restored session from the secret store (legacy_item={})", legacy);
    const bool was = d.signed_in ? d.signed_in->exchange(true) : true;
    if (d.announce_signed_in) d.announce_signed_in();
    if (!was && d.onboarding_complete && d.onboarding_complete() && d.show_signed_in_ui) d.show_signed_in_ui();
    if (d.nudge_registration) d.nudge_registration();
}

void run_session_keeper(const KeeperDeps& d, std::stop_token st) {
    // Without an account service there is no session to keep.
    if (d.account_service_configured && !d.account_service_configured()) return;
    if (remove_legacy_session(d.session_file()))
        keeper_log().info("removed a pre-migration Supabase session; sign-in required");
    restore_from_credential_store(d);
    if (d.needs_sign_in()) {
        const bool stored = d.entries->read_stored_token() || d.entries->legacy_stored_token();
        if (!stored && d.onboarding_complete() && d.apply_signed_out_state) d.apply_signed_out_state();
    }
    while (d.sleep(st, d.period)) {
        if (d.load_session()) {
            auto token = d.current_access_token();
            if (token) continue;
            if (token.error().kind == auth::AuthError::Kind::Revoked) {
                keeper_log().info("refresh loop: refresh token revoked; signing out locally");
                if (d.wipe_local_auth) d.wipe_local_auth();
            } else {
                keeper_log().debug("refresh loop: token check failed (transient): {}", token.error().display());
            }
        } else {
            restore_from_credential_store(d);
        }
    }
}

}  // namespace tarnwick::gui::account
