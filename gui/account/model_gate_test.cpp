#include "gui/account/model_gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "testing/fake_model_server.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::account {
namespace {

using nlohmann::json;

struct GateCase {
    const char* name;
    bool session;
    bool test_endpoint;
    const char* account_service;  // nullptr: the settings cannot be read
    const char* byok;             // nullptr: no file
    ModelRoute route;
    const char* reason_has;       // "" when usable
};

// The settings a user can have, each through the real byok.toml reader.
TEST(ModelGate, EachSituationOpensOrNamesWhatIsMissing) {
    const char* good = "base_url = \"http://127.0.0.1:9/v1/\"\nchat_model = \"m\"\n";
    const char* bad = "base_url = \"ftp://x\"\nchat_model = \"m\"\n";
    const GateCase cases[] = {
        {"session, no service", true, false, "", nullptr, ModelRoute::Session, ""},
        {"session, service", true, false, "https://acct.example", nullptr, ModelRoute::Session, ""},
        {"test endpoint", false, true, "https://acct.example", nullptr, ModelRoute::TestEndpoint, ""},
        {"own endpoint, no service", false, false, "", good, ModelRoute::OwnEndpoint, ""},
        // With an account service the Parts hold: the own endpoint does not
        // stand in for the session.
        {"own endpoint, service", false, false, "https://acct.example", good, ModelRoute::SignInNeeded,
         "Sign in"},
        {"nothing, service", false, false, "https://acct.example", nullptr, ModelRoute::SignInNeeded, "Sign in"},
        {"nothing, no service", false, false, "", nullptr, ModelRoute::EndpointNeeded, "needs a model endpoint"},
        {"broken endpoint", false, false, "", bad, ModelRoute::EndpointBroken, "base_url must start with"},
        {"unreadable settings", false, false, nullptr, good, ModelRoute::SettingsBroken, "can't read its settings"},
        // A session read still opens the gate when the settings cannot be read.
        {"session, unreadable settings", true, false, nullptr, nullptr, ModelRoute::Session, ""},
    };
    tarnwick::testing::TempDir tmp;
    for (const auto& c : cases) {
        ModelGateDeps d;
        d.has_session = [&] { return c.session; };
        d.test_endpoint = [&] { return c.test_endpoint; };
        d.account_service = [&]() -> Result<std::string> {
            if (c.account_service == nullptr) return fail("config.toml: expected '=' at line 3");
            return std::string(c.account_service);
        };
        d.byok_path = tmp.path() / "byok.toml";
        d.own_endpoint = [&] {
            return c.byok == nullptr ? byok::LoadOutcome(byok::Absent{}) : byok::parse(c.byok);
        };
        ModelGate gate(d);
        const auto a = gate.check();
        EXPECT_EQ(route_name(a.route), route_name(c.route)) << c.name;
        const bool usable = std::string(c.reason_has).empty();
        EXPECT_EQ(gate.can_use_model(), usable) << c.name;
        EXPECT_EQ(gate.needs_sign_in(), !usable) << c.name;
        EXPECT_EQ(gate.blocked_reason().has_value(), !usable) << c.name;
        if (!usable) {
            EXPECT_NE(a.reason.find(c.reason_has), std::string::npos) << c.name << ": " << a.reason;
        }
        if (c.route == ModelRoute::EndpointNeeded || c.route == ModelRoute::EndpointBroken) {
            // The user learns which file to write.
            EXPECT_NE(a.reason.find("byok.toml"), std::string::npos) << c.name;
        }
    }
}

// The page command answers what the sign-in window shows and tells the
// program when the features have become usable.
TEST(ModelGate, CommandAnswersThePagesAndReportsAnOpenGate) {
    tarnwick::testing::TempDir tmp;
    bool written = false;
    ModelGateDeps d;
    d.has_session = [] { return false; };
    d.test_endpoint = [] { return false; };
    d.account_service = []() -> Result<std::string> { return std::string(); };
    d.byok_path = tmp.path() / "byok.toml";
    d.own_endpoint = [&] {
        return written ? byok::parse("base_url = \"https://models.example/v1\"\nchat_model = \"m\"\n")
                       : byok::LoadOutcome(byok::Absent{});
    };
    auto gate = std::make_shared<const ModelGate>(d);
    int opened = 0;
    CommandTable table;
    register_model_gate_command(table, gate, [&](const ModelAccess& a) {
        EXPECT_TRUE(a.usable());
        ++opened;
    });
    CommandContext ctx{"model_access", "login", nullptr};
    auto first = (*table.find("model_access"))(json::object(), ctx);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["usable"], false);
    EXPECT_EQ((*first)["route"], "endpoint_needed");
    EXPECT_EQ((*first)["account_service"], false);
    EXPECT_TRUE((*first)["reason"].is_string());
    EXPECT_EQ(opened, 0);

    written = true;
    auto second = (*table.find("model_access"))(json::object(), ctx);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["usable"], true);
    EXPECT_EQ((*second)["route"], "own_endpoint");
    EXPECT_EQ((*second)["endpoint"], "https://models.example/v1");
    EXPECT_TRUE((*second)["reason"].is_null());
    EXPECT_EQ(opened, 1);
}

// "Check again" sends the endpoint of byok.toml a request: a file that reads
// well but names a port where nothing answers is not "all set", and says
// which address failed; an ordinary read sends nothing.
TEST(ModelGate, ACheckSendsTheOwnEndpointARequestAndReportsOneThatDoesNotAnswer) {
    tarnwick::testing::TempDir tmp;
    tarnwick::testing::ScopedEnv env;
    env.set("HOME", tmp.path().string());
    env.set("TARNWICK_E2E", std::nullopt);
    std::filesystem::create_directories(tmp.path() / ".tarnwick");
    auto write = [&](const std::string& base) {
        std::ofstream(tmp.path() / ".tarnwick" / "byok.toml")
            << "base_url = \"" << base << "\"\napi_key = \"k\"\nchat_model = \"m\"\n";
    };
    auto deps = settings_gate_deps([]() -> Result<config::Config> { return config::Config{}; });
    ModelGate gate(deps);

    const std::string closed = "http://127.0.0.1:" + std::to_string(tarnwick::testing::reserved_loopback_port()) + "/v1";
    write(closed);
    EXPECT_EQ(route_name(gate.check().route), "own_endpoint");
    const auto wrong = gate.check(true);
    EXPECT_EQ(route_name(wrong.route), "endpoint_unreachable");
    EXPECT_FALSE(wrong.usable());
    EXPECT_EQ(wrong.reason, "Tarnwick can't connect to your model endpoint at " + closed +
                                ". Check that it is running, or fix base_url in ~/.tarnwick/byok.toml.");
    EXPECT_NE(wrong.detail.find("request failed"), std::string::npos) << wrong.detail;

    // A wrong key and a reply that is not the API are told apart in words;
    // the client's own text (curl's words, the reply's JSON) is only the
    // detail.
    tarnwick::testing::FakeModelServer model;
    write(model.base_url() + "/v1");
    model.set_behaviour({.api_key = "right"});
    const auto refused = gate.check(true);
    EXPECT_EQ(route_name(refused.route), "endpoint_unreachable");
    EXPECT_EQ(refused.reason, "Your model endpoint at " + model.base_url() +
                                  "/v1 refused the API key. Check api_key in ~/.tarnwick/byok.toml.");
    EXPECT_NE(refused.detail.find("invalid_api_key"), std::string::npos) << refused.detail;
    model.set_behaviour({.malformed = true});
    const auto garbled = gate.check(true);
    EXPECT_EQ(garbled.reason, "Your model endpoint at " + model.base_url() +
                                  "/v1 sent a reply Tarnwick can't read. Check that base_url in ~/.tarnwick/byok.toml "
                                  "is the address of its API and that api matches what it serves (chat_completions or "
                                  "responses).");
    for (const auto* a : {&wrong, &refused, &garbled}) {
        EXPECT_EQ(a->reason.find("{"), std::string::npos) << a->reason;
        EXPECT_EQ(a->reason.find("curl"), std::string::npos) << a->reason;
        EXPECT_EQ(a->reason.find("Failed to connect"), std::string::npos) << a->reason;
    }
    model.set_behaviour({});
    const std::size_t before = model.request_count();
    EXPECT_EQ(route_name(gate.check().route), "own_endpoint");
    EXPECT_EQ(model.request_count(), before);
    const auto right = gate.check(true);
    EXPECT_EQ(route_name(right.route), "own_endpoint") << right.reason;
    EXPECT_TRUE(right.usable());
    EXPECT_EQ(model.request_count(), before + 1);

    // An endpoint that serves only the Responses interface, named so in the
    // file, passes the check: it is asked there.
    std::ofstream(tmp.path() / ".tarnwick" / "byok.toml") << "base_url = \"" << model.base_url()
                                                           << "/v1\"\napi_key = \"k\"\nchat_model = \"m\"\napi = \"responses\"\n";
    model.set_behaviour({.responses_only = true});
    const auto responses = gate.check(true);
    EXPECT_TRUE(responses.usable()) << responses.reason;
    EXPECT_EQ(model.requests().back().target, "/v1/responses");
}

}  // namespace
}  // namespace tarnwick::gui::account
