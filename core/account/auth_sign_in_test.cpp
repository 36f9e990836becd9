#include "core/account/auth_sign_in.h"

#include <set>

#include <gtest/gtest.h>

namespace tarnwick::auth {
namespace {

bool url_safe(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(AuthSignIn, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
    struct Case {
        std::string bytes, encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {std::string("\xfb\xff\xfe", 3), "-__-"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64url(c.bytes), c.encoded) << c.encoded;
}

TEST(AuthSignIn, TheChallengeIsTheS256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthSignIn, APendingPairHasTheRightSizesAndIsNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        auto p = new_pending_sign_in();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->verifier.size(), 64u);
        EXPECT_EQ(p->state.size(), 32u);
        EXPECT_TRUE(url_safe(p->verifier) && url_safe(p->state)) << p->verifier << " " << p->state;
        EXPECT_EQ(pkce_challenge(p->verifier).size(), 43u);
        EXPECT_TRUE(seen.insert(p->verifier).second);
        EXPECT_TRUE(seen.insert(p->state).second);
    }
    EXPECT_EQ(random_token(0).value(), "");
}

TEST(AuthSignIn, TheSignInAddressCarriesChallengeAndState) {
    EXPECT_EQ(browser_sign_in_url("https://account.example.com/", "E9Mel-_", "st8"),
              "https://account.example.com/desktop/start?provider=google&challenge=E9Mel-_&state=st8");
    // Anything outside the unreserved characters is percent-encoded.
    EXPECT_EQ(browser_sign_in_url("http://h", "a b", "&x="), "http://h/desktop/start?provider=google&challenge=a%20b&state=%26x%3D");
}

TEST(AuthSignIn, ASecondStartReplacesThePendingPair) {
    PendingSignInSlot slot;
    EXPECT_FALSE(slot.current());
    slot.replace({"v1", "s1"});
    slot.replace({"v2", "s2"});
    ASSERT_TRUE(slot.current());
    EXPECT_EQ(slot.current()->state, "s2");
    auto taken = slot.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->verifier, "v2");
    EXPECT_FALSE(slot.current());
}

}  // namespace
}  // namespace tarnwick::auth
