#include "daemon/onboarding/seed_wait.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "core/account/auth.h"
#include "daemon/db/test_support.h"
#include "testing/scoped_env.h"

namespace tarnwick::onboarding {
namespace {

TEST(SeedWait, PointsAtTheDataFolderAndReadsBothAuthKindForms) {
    db::testing::TempDir home;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", home.path().string());
    const auto w = seed_wait_settings();
    EXPECT_EQ(w.session_path, home.path() / ".tarnwick" / "session.json");
    EXPECT_EQ(w.consent_path, home.path() / ".tarnwick" / ".seed-consent");
    EXPECT_EQ(w.poll_every, std::chrono::seconds(2));
    EXPECT_EQ(w.give_up_after, std::chrono::seconds(1800));

    struct Case {
        const char* auth_kind;
        bool signed_in;
    };
    const Case cases[] = {
        {R"("better_auth")", true},
        {R"({"better_auth": null})", true},
        {R"("supabase")", false},
        {R"({"better_auth": {}})", false},
    };
    std::filesystem::create_directories(w.session_path.parent_path());
    for (const auto& c : cases) {
        const std::string text = R"({"access_token": "a", "refresh_token": "r", "expires_at": 1, "user_id": "u", )"
                                 R"("email": null, "auth_kind": )" +
                                 std::string(c.auth_kind) + "}";
        ASSERT_TRUE(write_file_atomic(w.session_path, text));
        EXPECT_EQ(auth::parse_session_json(w.session_path).has_value(), c.signed_in) << c.auth_kind;
    }
}

}  // namespace
}  // namespace tarnwick::onboarding
