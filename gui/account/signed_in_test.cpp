// The signed-in state the program shows, step by step as a user's run goes.
#include "gui/account/signed_in.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace tarnwick::gui::account {
namespace {

TEST(SignedInState, TheGateOnceThenSignInAndOutAndAnOwnEndpointWrittenLater) {
    bool session = false;
    std::string service = "https://acct.example";
    bool endpoint = false;
    tarnwick::testing::TempDir tmp;
    ModelGateDeps d;
    d.has_session = [&] { return session; };
    d.test_endpoint = [] { return false; };
    d.account_service = [&]() -> Result<std::string> { return service; };
    d.byok_path = tmp.path() / "byok.toml";
    d.own_endpoint = [&] {
        return endpoint ? byok::parse("base_url = \"http://127.0.0.1:9/v1/\"\nchat_model = \"m\"\n")
                        : byok::LoadOutcome(byok::Absent{});
    };
    SignedInState state(std::make_shared<const ModelGate>(d));

    struct Step {
        const char* what;
        std::function<void()> act;
        bool signed_in;
    } steps[] = {
        {"a service and no session", [] {}, false},
        // The gate is asked once: a session file that appears is announced
        // by the session keeper, not found by asking again.
        {"a session appears unannounced", [&] { session = true; }, false},
        {"the keeper announces it", [&] { state.flag()->store(true); }, true},
        {"signed out", [&] { session = false; state.set_signed_out(); }, false},
        // With an account service the own endpoint does not stand in.
        {"an endpoint written beside a service", [&] { endpoint = true; }, false},
        {"the service removed", [&] { service.clear(); }, true},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(state.get(), s.signed_in) << s.what;
    }
    EXPECT_FALSE(state.set_signed_in());  // it already was
    state.set_signed_out();
    EXPECT_TRUE(state.set_signed_in());
}

}  // namespace
}  // namespace tarnwick::gui::account
