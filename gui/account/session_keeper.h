// The account session's copy in the desktop's keyring, and the background
// task that keeps the session healthy.
//
// The session file (session.json, owner-only) stays the primary record; the
// keyring holds only the session token, in this user's login keyring (the
// Secret Service's default collection), so that a lost session file can be
// restored without a new sign-in. Where the session has no Secret Service
// the file is the only copy, and the log says so once.
//
// Every 180 seconds the task refreshes the access token (through the shared
// session code, under its file lock), signs out locally when the account
// service has revoked the session, and restores the session from the
// keyring when the file has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "core/account/auth.h"
#include "platform/credentials.h"

namespace tarnwick::gui::account {

class SessionEntries {
public:
    // `store` may give null (no credential store on this desktop).
    explicit SessionEntries(std::function<std::shared_ptr<platform::CredentialStore>()> store);

    // Writes the token to "auth-session-token-v2" and drops the earlier
    // provider's entry; failures are logged, never reported.
    void store_refresh_token(const std::string& token);
    // The current entry's token; nothing when missing or unreadable.
    std::optional<std::string> read_stored_token();
    // The pre-rotation entry's token, looked up once per run.
    std::optional<std::string> legacy_stored_token();
    // Deletes one entry; every failure is ignored.
    void delete_entry(const std::string& entry);

private:
    // The store, or null after saying once why there is none.
    std::shared_ptr<platform::CredentialStore> usable_store();
    void note_unavailable(const std::string& why);

    std::function<std::shared_ptr<platform::CredentialStore>()> store_;
    std::once_flag legacy_once_;
    std::optional<std::string> legacy_;
    std::atomic<bool> warned_{false};
};

// Removes a session file of the earlier sign-in provider (no `auth_kind`,
// or "supabase"); true when one was removed.
bool remove_legacy_session(const std::filesystem::path& session_file);

struct KeeperDeps {
    std::shared_ptr<SessionEntries> entries;
    std::function<std::optional<auth::Session>()> load_session;
    // The access token, refreshed when it is close to expiry; the error
    // says whether the account service refused the session.
    std::function<auth::AuthResult<std::string>()> current_access_token;
    // A full session for a stored token from the account service.
    std::function<auth::AuthResult<auth::Session>(const std::string& token)> mint_session;
    // Writes the session file under the session locks.
    std::function<Result<void>(const auth::Session&)> write_session;
    std::function<std::filesystem::path()> session_file;
    // Whether nothing stands in for a session (see the model gate).
    std::function<bool()> needs_sign_in;
    std::function<bool()> onboarding_complete;
    // The program's signed-in flag and its announcements.
    std::shared_ptr<std::atomic<bool>> signed_in;
    std::function<void()> announce_signed_in;      // "auth-changed" {"signed_in": true}
    std::function<void()> show_signed_in_ui;
    std::function<void()> nudge_registration;
    std::function<void()> apply_signed_out_state;
    // The local sign-out of a revoked session.
    std::function<void()> wipe_local_auth;
    // Whether an account service is configured: without one there is no
    // session to keep, and the task only waits.
    std::function<bool()> account_service_configured;
    std::chrono::seconds period{180};
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
};

// One restore attempt: nothing when a session file is readable or no token
// is stored.
void restore_from_credential_store(const KeeperDeps& d);
// The start phase, then a check every period until `st` stops.
void run_session_keeper(const KeeperDeps& d, std::stop_token st);

}  // namespace tarnwick::gui::account
