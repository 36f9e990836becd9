#include "core/account/auth_stand_in.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::auth {
namespace {

namespace fs = std::filesystem;

TEST(StandIn, AnOwnEndpointWithTheConsentIsReadyWhereNoAccountServiceIs) {
    const std::string byok = "base_url = \"http://127.0.0.1:9/v1\"\nchat_model = \"m\"\n";
    const std::string session =
        R"({"access_token": "a", "refresh_token": "r", "expires_at": 1, "user_id": "u", "email": null, "auth_kind": "better_auth"})";
    struct Case {
        std::string name;
        std::optional<std::string> config, byok_text, session_text;
        bool consent;
        bool stands_in, ready;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}, true, false, false},
        {"own endpoint, no consent yet", {}, byok, {}, false, true, false},
        {"own endpoint and consent", {}, byok, {}, true, true, true},
        {"own endpoint, one-line settings", "mcp_port = 4000\n", byok, {}, true, true, true},
        {"byok file that does not read", {}, "base_url = 1\n", {}, true, false, false},
        {"account service configured", "account_service_base_url = \"https://a.example\"\n", byok, {}, true, false,
         false},
        {"settings that do not read", "mcp_port = [\n", byok, {}, true, false, false},
        {"a session, whatever else", "account_service_base_url = \"https://a.example\"\n", {}, session, false, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path dir = tmp.path();
        auto put = [&](const char* name, const std::optional<std::string>& text) {
            if (text) std::ofstream(dir / name) << *text;
        };
        put("config.toml", c.config);
        put("byok.toml", c.byok_text);
        put("session.json", c.session_text);
        if (c.consent) std::ofstream(dir / ".seed-consent") << "1";
        EXPECT_EQ(own_endpoint_stands_in(dir), c.stands_in);
        EXPECT_EQ(ready_as_signed_in(dir, dir / ".seed-consent"), c.ready);
    }
}

}  // namespace
}  // namespace tarnwick::auth
