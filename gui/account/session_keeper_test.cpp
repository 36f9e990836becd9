#include "gui/account/session_keeper.h"

#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gui/account/auth_local.h"
#include "platform/errors.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account {
namespace {

// A keyring in memory; `down` makes it answer as a session without a
// Secret Service does.
struct KeeperStore : platform::CredentialStore {
    std::map<std::string, std::string> entries;
    bool down = false;
    int reads = 0;
    Result<void> write(const platform::Credential& c) override {
        if (down) return fail("no Secret Service runs on this session", std::string(platform::errc::unavailable));
        entries[c.target] = c.secret;
        return {};
    }
    Result<platform::Credential> read(std::string_view target) override {
        ++reads;
        auto it = entries.find(std::string(target));
        if (down || it == entries.end()) return fail("no credential", std::string(platform::errc::not_found));
        return platform::Credential{it->first, "", it->second, ""};
    }
    Result<void> remove(std::string_view target) override {
        if (entries.erase(std::string(target)) == 0) return fail("no credential", std::string(platform::errc::not_found));
        return {};
    }
};

struct KeeperRig {
    tarnwick::testing::TempDir tmp;
    std::shared_ptr<KeeperStore> store = std::make_shared<KeeperStore>();
    std::optional<auth::Session> session;
    std::map<std::string, auth::AuthResult<auth::Session>> service;  // token -> answer
    auth::AuthResult<std::string> access = std::string("access");
    std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(false);
    bool onboarded = true;
    int announced = 0, shown = 0, nudged = 0, signed_out = 0, wiped = 0, passes = 0;
    KeeperDeps d;

    KeeperRig() {
        d.entries = std::make_shared<SessionEntries>([s = store] { return s; });
        d.load_session = [this] { return session; };
        d.current_access_token = [this] { return access; };
        d.mint_session = [this](const std::string& token) -> auth::AuthResult<auth::Session> {
            auto it = service.find(token);
            if (it == service.end()) return std::unexpected(auth::AuthError::transient(Error("unreachable")));
            return it->second;
        };
        d.write_session = [this](const auth::Session& s) -> Result<void> {
            session = s;
            return {};
        };
        d.session_file = [this] { return tmp.path() / "session.json"; };
        d.needs_sign_in = [this] { return !session.has_value(); };
        d.onboarding_complete = [this] { return onboarded; };
        d.signed_in = signed_in;
        d.announce_signed_in = [this] { ++announced; };
        d.show_signed_in_ui = [this] { ++shown; };
        d.nudge_registration = [this] { ++nudged; };
        d.apply_signed_out_state = [this] { ++signed_out; };
        d.wipe_local_auth = [this] {
            ++wiped;
            session.reset();
        };
        d.account_service_configured = [] { return true; };
        // Two passes of the loop, then the program ends.
        d.sleep = [this](std::stop_token, std::chrono::milliseconds) { return ++passes <= 2; };
    }
    static auth::Session minted(const std::string& refresh) {
        auth::Session s;
        s.access_token = "a";
        s.refresh_token = refresh;
        s.user_id = "u1";
        return s;
    }
};

TEST(SessionKeeper, RestoresFromTheKeyringAtStart) {
    struct Case {
        const char* name;
        const char* current;  // stored tokens (nullptr: none)
        const char* legacy;
        bool revoked;
        bool restored;
    } cases[] = {
        {"current entry", "tok-2", nullptr, false, true},
        {"pre-rotation entry only", nullptr, "tok-1", false, true},
        {"revoked stored token", "tok-2", "tok-1", true, false},
    };
    for (const auto& c : cases) {
        KeeperRig r;
        if (c.current) r.store->entries[credential_target("auth-session-token-v2")] = c.current;
        if (c.legacy) r.store->entries[credential_target("auth-session-token")] = c.legacy;
        r.store->entries[credential_target("supabase-refresh-token-v2")] = "old";
        const std::string token = c.current ? c.current : c.legacy;
        if (c.revoked)
            r.service.emplace(token, std::unexpected(auth::AuthError::revoked()));
        else
            r.service.emplace(token, KeeperRig::minted("rotated"));
        restore_from_credential_store(r.d);
        EXPECT_EQ(r.session.has_value(), c.restored) << c.name;
        EXPECT_EQ(r.signed_in->load(), c.restored) << c.name;
        EXPECT_EQ(r.announced, c.restored ? 1 : 0) << c.name;
        EXPECT_EQ(r.shown, c.restored ? 1 : 0) << c.name;
        EXPECT_EQ(r.nudged, c.restored ? 1 : 0) << c.name;
        if (c.restored) {
            // The rotated token is kept under the current entry; the earlier
            // provider's entry goes.
            EXPECT_EQ(r.store->entries[credential_target("auth-session-token-v2")], "rotated") << c.name;
            EXPECT_EQ(r.store->entries.count(credential_target("supabase-refresh-token-v2")), 0u) << c.name;
        } else {
            EXPECT_EQ(r.store->entries.count(credential_target("auth-session-token-v2")), 0u) << c.name;
        }
    }
}

TEST(SessionKeeper, StartPhaseAndPeriodicChecks) {
    // A legacy session file goes; nothing stored after onboarding: signed out.
    {
        KeeperRig r;
        ASSERT_TRUE(write_file_atomic(r.tmp.path() / "session.json", R"({"refresh_token":"x"})"));
        run_session_keeper(r.d, std::stop_token{});
        EXPECT_FALSE(std::filesystem::exists(r.tmp.path() / "session.json"));
        EXPECT_EQ(r.signed_out, 1);
    }
    // Before onboarding is complete the windows are left alone; a current
    // session file stays.
    {
        KeeperRig r;
        r.onboarded = false;
        ASSERT_TRUE(write_file_atomic(r.tmp.path() / "session.json", R"({"auth_kind":"better_auth"})"));
        run_session_keeper(r.d, std::stop_token{});
        EXPECT_TRUE(std::filesystem::exists(r.tmp.path() / "session.json"));
        EXPECT_EQ(r.signed_out, 0);
    }
    // A session that the service revoked is signed out locally; a transient
    // failure changes nothing.
    {
        KeeperRig r;
        r.session = KeeperRig::minted("t");
        r.access = std::unexpected(auth::AuthError::revoked());
        run_session_keeper(r.d, std::stop_token{});
        EXPECT_EQ(r.wiped, 1);
    }
    {
        KeeperRig r;
        r.session = KeeperRig::minted("t");
        r.access = std::unexpected(auth::AuthError::transient(Error("offline")));
        run_session_keeper(r.d, std::stop_token{});
        EXPECT_EQ(r.wiped, 0);
        EXPECT_TRUE(r.session.has_value());
    }
    // A session file that disappears is restored at the next pass.
    {
        KeeperRig r;
        r.store->entries[credential_target("auth-session-token-v2")] = "tok";
        r.service.emplace("tok", std::unexpected(auth::AuthError::transient(Error("offline"))));
        r.d.sleep = [&r](std::stop_token, std::chrono::milliseconds) {
            if (++r.passes == 2) r.service.insert_or_assign("tok", KeeperRig::minted("tok-b"));
            return r.passes <= 2;
        };
        run_session_keeper(r.d, std::stop_token{});
        EXPECT_TRUE(r.session.has_value());
        EXPECT_EQ(r.announced, 1);
    }
    // Without an account service the keeper does nothing at all.
    {
        KeeperRig r;
        r.d.account_service_configured = [] { return false; };
        run_session_keeper(r.d, std::stop_token{});
        EXPECT_EQ(r.passes, 0);
        EXPECT_EQ(r.signed_out, 0);
    }
}

TEST(SessionEntries, MissingSecretServiceAndThePreRotationEntry) {
    auto store = std::make_shared<KeeperStore>();
    SessionEntries e([store] { return store; });
    store->entries[credential_target("auth-session-token")] = "";
    EXPECT_EQ(e.legacy_stored_token(), std::optional<std::string>(""));
    store->entries.clear();
    const int reads = store->reads;
    EXPECT_EQ(e.legacy_stored_token(), std::optional<std::string>("")) << "remembered for the run";
    EXPECT_EQ(store->reads, reads);

    store->down = true;
    e.store_refresh_token("t1");
    e.store_refresh_token("t2");
    EXPECT_TRUE(store->entries.empty());
    EXPECT_FALSE(e.read_stored_token());
    SessionEntries none([] { return std::shared_ptr<platform::CredentialStore>(); });
    none.store_refresh_token("t");
    EXPECT_FALSE(none.read_stored_token());
    none.delete_entry("auth-session-token-v2");
}

}  // namespace
}  // namespace tarnwick::gui::account
