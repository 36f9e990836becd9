// The managed gateway with the real account session: session.json on disk,
// refreshed through the fake account service.
#include "core/llm/session_token.h"

#include <gtest/gtest.h>

#include "core/llm/llm_test_util.h"
#include "testing/fake_model_server.h"
#include "testing/fake_account_service.h"
#include "testing/temp_dir.h"

namespace tarnwick::llm {
namespace {

using testing::FakeAccountService;
using testing::FakeModelServer;
namespace fake = testing::fake_llm;
using namespace test;

constexpr std::int64_t kNow = 1'800'000'000;

class GatewaySession : public ::testing::Test {
protected:
    void SetUp() override {
        settings.session_file = tmp.path() / ".tarnwick" / "session.json";
        settings.account_service_base = account.base_url();
        settings.now = [] { return kNow; };
        settings.sleep = [](std::chrono::milliseconds) {};
        fresh = testing::make_token(R"({"sub":"user-1","exp":1900000000})");
        account.set_token(fresh);
    }
    void store(std::string access, std::int64_t expires_at) {
        ASSERT_TRUE(auth::save_session(auth::Session{std::move(access), "refresh-1", expires_at, "user-1", std::nullopt},
                                       settings.session_file));
    }
    LlmProvider gateway() {
        ProviderDeps deps;
        deps.session = std::make_shared<AccountSessionTokens>(settings);
        return make_provider("tarnwick_gateway", models.base_url(), "placeholder", std::nullopt, deps);
    }

    testing::TempDir tmp;
    FakeAccountService account;
    FakeModelServer models;
    auth::AuthSettings settings;
    std::string fresh;
};

TEST_F(GatewaySession, A401RenewsTheSessionOnceAndStoresIt) {
    store("old", kNow + 3600);
    models.push(fake::json_reply(401, "expired"));
    auto r = complete(gateway(), "m", "p", 16);
    ASSERT_TRUE(r) << r.error().to_string();
    auto reqs = models.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer old");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + fresh);
    ASSERT_EQ(account.request_count(), 1u);
    EXPECT_EQ(account.requests()[0].authorization, "Bearer refresh-1");
    EXPECT_EQ(auth::parse_session_json(settings.session_file)->access_token, fresh);

    // The stream renews the same way.
    models.push(fake::json_reply(401, "expired again"));
    account.set_token(testing::make_token(R"({"sub":"user-1","exp":1900000001})"));
    auto items = describe_all(collect(*gateway().stream(ChatRequest{"m", {msg(Role::User, "hi")}})));
    EXPECT_EQ(items.back(), "done:-|5|7|0");
    EXPECT_EQ(account.request_count(), 2u);
}

TEST_F(GatewaySession, SignInFailuresKeepTheirKind) {
    {
        auto r = complete(gateway(), "m", "p", 16);  // no session.json
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "not signed in");
        EXPECT_TRUE(r.error().is(kSignInNotSignedIn));
        EXPECT_TRUE(is_account_or_quota_error(r.error()));
        EXPECT_EQ(models.connection_count(), 0u);
    }
    {
        store("old", kNow + 3600);
        models.push(fake::json_reply(401, "expired"));
        account.set_mode(FakeAccountService::Mode::Unauthorized);
        auto r = complete(gateway(), "m", "p", 16);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "authentication failed (session expired); please sign in again: session expired; please sign in again");
        EXPECT_TRUE(is_account_or_quota_error(r.error()));
    }
    {
        store("old", kNow + 3600);
        models.push(fake::json_reply(401, "expired"));
        account.set_mode(FakeAccountService::Mode::ServerError);
        auto r = complete(gateway(), "m", "p", 16);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(kSignInTransient)) << r.error().to_string();
        EXPECT_FALSE(is_account_or_quota_error(r.error())) << r.error().to_string();
    }
}

}  // namespace
}  // namespace tarnwick::llm
