#include "gui/client/factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/account/listener_proof.h"
#include "core/settings/config.h"
#include "gui/settings/source.h"
#include "testing/fake_daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::gui::client {
namespace {

// A route of the fake daemon, not of the API.
constexpr api::Route kFakeRoute{api::Method::get, "/x"};

namespace fs = std::filesystem;
using testing::DaemonReply;
using testing::FakeDaemon;

struct FactoryRig {
    testing::TempDir tmp;
    testing::ScopedEnv env;
    fs::path config_file;
    fs::path token_file;
    std::shared_ptr<settings::SettingsSource> source;
    std::shared_ptr<DaemonPort> port = std::make_shared<DaemonPort>();
    std::unique_ptr<DaemonClients> clients;

    FactoryRig() {
        env.set("HOME", tmp.path().string());
        fs::create_directories(tmp.path() / ".tarnwick");
        config_file = tmp.path() / ".tarnwick" / "config.toml";
        token_file = tmp.path() / ".tarnwick" / "api-token";
        set_token("token-one");
        source = std::make_shared<settings::SettingsSource>(config_file, tmp.path() / "legacy.toml");
        clients = std::make_unique<DaemonClients>(port, source->reader(), token_file);
    }
    void set_port(std::uint16_t p) {
        auto c = config::Config::defaults();
        c.mcp_port = p;
        ASSERT_TRUE(config::save_at(c, config_file));
    }
    void set_token(const std::string& t) { std::ofstream(token_file, std::ios::trunc) << t << "\n"; }
};

std::string auth_of(const FakeDaemon& d, const std::string& path) {
    auto r = d.requests_to(path);
    if (r.empty()) return "<none>";
    auto it = r.back().headers.find("authorization");
    return it == r.back().headers.end() ? "<no header>" : it->second;
}

TEST(DaemonClients, OneClientIsSharedWhileNeitherPortNorTokenChanges) {
    FactoryRig rig;
    FakeDaemon daemon;
    daemon.on("/x", DaemonReply{200, R"({"ok":true})"});
    rig.set_port(daemon.port());
    for (int i = 0; i < 20; ++i) {
        auto c = rig.clients->get();
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->base_url(), "http://127.0.0.1:" + std::to_string(daemon.port()));
        ASSERT_TRUE(c->get_json(kFakeRoute));
    }
    EXPECT_EQ(rig.clients->builds(), 1u);
    EXPECT_EQ(auth_of(daemon, "/x"), "Bearer token-one");
}

// Each change that matters builds the client again, once; the next calls
// share the new one.
TEST(DaemonClients, APortOrTokenChangeBuildsTheClientAgainOnce) {
    FactoryRig rig;
    FakeDaemon daemon, moved;
    daemon.on("/x", DaemonReply{200, "{}"});
    moved.on("/x", DaemonReply{200, "{}"});
    rig.set_port(daemon.port());
    ASSERT_TRUE(rig.clients->get());
    const auto at = [](std::uint16_t p) { return "http://127.0.0.1:" + std::to_string(p); };

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string base_url;
        std::string token;
    } cases[] = {
        {"the token file rewritten", [&] { rig.set_token("token-two"); }, at(daemon.port()), "Bearer token-two"},
        {"the supervisor moved the daemon", [&] { rig.port->move(daemon.port(), moved.port()); }, at(moved.port()),
         "Bearer token-two"},
        {"the move ended", [&] { rig.port->clear(); }, at(daemon.port()), "Bearer token-two"},
        {"the settings name another port", [&] { rig.set_port(moved.port()); }, at(moved.port()),
         "Bearer token-two"},
        {"the token rewritten with the same length", [&] { rig.set_token("token-xyz"); }, at(moved.port()),
         "Bearer token-xyz"},
    };
    for (auto& c : cases) {
        const auto before = rig.clients->builds();
        c.change();
        for (int i = 0; i < 3; ++i) {
            auto got = rig.clients->get();
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(got->base_url(), c.base_url) << c.what;
            ASSERT_TRUE(got->get_json(kFakeRoute)) << c.what;
        }
        EXPECT_EQ(rig.clients->builds(), before + 1) << c.what;
        const FakeDaemon& reached = c.base_url == at(daemon.port()) ? daemon : moved;
        EXPECT_EQ(auth_of(reached, "/x"), c.token) << c.what;
    }
}

// The calls of one feature share the proof they keep: the listener is asked
// once while the same one listens; the shared client itself keeps none.
TEST(DaemonClients, ClientsGivenOneProofAskTheListenerOnce) {
    FactoryRig rig;
    FakeDaemon daemon("token-one");
    daemon.on_unmatched(DaemonReply{200, "{}"});
    rig.set_port(daemon.port());
    if (!listener_proof::listener_socket(daemon.port()))
        GTEST_SKIP() << "the kernel's socket report cannot be asked here";
    const auto health_asks = [&] { return daemon.requests_to("/health").size(); };
    auto proof = std::make_shared<listener_proof::KeptProof>();
    for (int i = 0; i < 3; ++i) {
        auto c = rig.clients->get_with_proof(proof);
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(c->get_json(kFakeRoute));
    }
    EXPECT_EQ(health_asks(), 1u);
    auto plain = rig.clients->get();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->get_json(kFakeRoute));
    ASSERT_TRUE(plain->get_json(kFakeRoute));
    EXPECT_EQ(health_asks(), 3u);
    EXPECT_EQ(rig.clients->builds(), 1u);
}

TEST(DaemonClients, UnreadableSettingsOrTokenAreTheError) {
    FactoryRig rig;
    rig.set_port(4555);
    ASSERT_TRUE(rig.clients->get());
    fs::remove(rig.token_file);
    auto gone = rig.clients->get();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("loading daemon API token: ")) << gone.error().message;
    rig.set_token("token-back");
    ASSERT_TRUE(rig.clients->get());

    std::ofstream(rig.config_file, std::ios::trunc) << "mcp_port = \"three\"\n";
    auto broken = rig.clients->get();
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("mcp_port"), std::string::npos) << broken.error().message;
    EXPECT_EQ(rig.clients->configured_port(), config::Config::defaults().mcp_port);
}

}  // namespace
}  // namespace tarnwick::gui::client
