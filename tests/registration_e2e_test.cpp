// End-to-end: the daemon registers the MCP bridge with the AI clients of a
// temporary home once its API server serves, only when it runs as an
// installed program.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon_process.h"
#include "testing/test_daemon.h"
#include "testing/build_paths.h"
#include "base/sha256.h"

namespace fs = std::filesystem;

namespace {

using tarnwick::testing::eventually;
using tarnwick::testing::slurp;
using RegistrationE2eHome = tarnwick::testing::DaemonHome;

void registration_e2e_write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// The daemon and the bridge side by side in `folder`, as an install has them.
fs::path install_into(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(tarnwick::testing::built("daemon/tarnwick_d"), folder / "tarnwick_d");
    fs::copy_file(tarnwick::testing::built("bridge/tarnwick_mcp"), folder / "tarnwick_mcp");
    return folder / "tarnwick_d";
}

TEST(RegistrationE2E, AnInstalledDaemonRegistersTheBridgeOnceItServes) {
    RegistrationE2eHome home;
    const fs::path h = home.tmp.path();
    registration_e2e_write(home.data() / "session.json",
          R"({"access_token":"a","refresh_token":"r","expires_at":4102444800,"user_id":"u1","email":null,"auth_kind":"better_auth"})");
    fs::create_directories(h / ".cursor");
    // VS Code, with Cline in it, keeps its settings under ~/.config here.
    fs::create_directories(h / ".config" / "Code" / "User" / "globalStorage" / "saoudrizwan.claude-dev" / "settings");
    const std::string codex = "# my settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n";
    // An agents folder with what its tool keeps there; no Claude Code.
    registration_e2e_write(h / ".agents" / "AGENTS.md", "house rules");
    registration_e2e_write(h / ".codex" / "config.toml", codex);

    {
        // A development build (a folder named "target" on its path) leaves
        // the clients alone at boot.
        tarnwick::testing::TestDaemon d(home, tarnwick::testing::DaemonRun{.program = install_into(h / "src" / "Target" / "release")});
        ASSERT_TRUE(d.port) << d.why();
        d.signal(SIGINT);
        EXPECT_EQ(d.wait(), 0);
        // Read once it has ended: its log writer has written every line.
        EXPECT_NE(home.logs().find("Not an installed build: MCP client registration skipped at boot"), std::string::npos)
            << home.logs();
        EXPECT_FALSE(fs::exists(h / ".cursor" / "mcp.json"));
    }

    const fs::path program = install_into(h / "opt" / "tarnwick");
    tarnwick::testing::TestDaemon d(home, tarnwick::testing::DaemonRun{.program = program});
    ASSERT_TRUE(d.port) << d.why();
    ASSERT_TRUE(eventually([&] {
        return home.logs().find("MCP client registration finished off the boot path") != std::string::npos || !d.running();
    })) << d.why();
    const fs::path stable = h / ".local" / "state" / "tarnwick" / "bin" / "tarnwick-mcp";
    EXPECT_EQ(slurp(stable), slurp(tarnwick::testing::built("bridge/tarnwick_mcp")));
    EXPECT_EQ(slurp(stable.parent_path() / "tarnwick-app.path"), (program.parent_path() / "tarnwick").string());
    auto cursor = nlohmann::json::parse(slurp(h / ".cursor" / "mcp.json"));
    EXPECT_EQ(cursor["mcpServers"]["tarnwick"]["command"], stable.string());
    EXPECT_EQ(slurp(h / ".codex" / "config.toml"),
              codex + "\n[mcp_servers.tarnwick]\ncommand = \"" + stable.string() + "\"\nargs = []\n");
    const fs::path code = h / ".config" / "Code" / "User";
    auto vscode = nlohmann::json::parse(slurp(code / "mcp.json"));
    EXPECT_EQ(vscode["servers"]["tarnwick"]["command"], stable.string()) << vscode.dump();
    auto cline = nlohmann::json::parse(
        slurp(code / "globalStorage" / "saoudrizwan.claude-dev" / "settings" / "cline_mcp_settings.json"));
    EXPECT_EQ(cline["mcpServers"]["tarnwick"]["command"], stable.string()) << cline.dump();
    EXPECT_FALSE(fs::exists(h / ".local" / "share" / "Code")) << "nothing is written where no client looks";
    auto marker = nlohmann::json::parse(slurp(home.data() / "mcp-registration.json"));
    EXPECT_EQ(marker["clients"]["Cursor"], stable.string());
    EXPECT_EQ(marker["clients"]["Codex"], stable.string());
    EXPECT_EQ(marker["clients"]["VS Code"], stable.string());
    EXPECT_EQ(marker["clients"]["Cline"], stable.string());
    // The skill goes only where its client is installed; nothing is made
    // for a client that is not, and the daemon's own files find no client.
    EXPECT_TRUE(fs::exists(h / ".agents" / "skills" / "tarnwick" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(h / ".claude"));
    EXPECT_FALSE(fs::exists(h / ".claude.json"));
    const auto clients = nlohmann::json::parse(d.get("/mcp/clients").value_or(""), nullptr, false);
    ASSERT_TRUE(clients.is_object()) << d.why();
    std::vector<std::string> found;
    for (const auto& c : clients["clients"]) found.push_back(c.value("id", ""));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"cline", "codex", "cursor", "vscode"})) << clients.dump();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
}

// The skill files an earlier version left in ~/.claude and ~/.agents, on a
// machine without those tools, go at the next start of the daemon, also of
// a build that registers nothing at boot, and the marker stops listing
// them.
TEST(RegistrationE2E, AnUpgradeRemovesTheSkillFilesAnEarlierVersionLeftWhereNoToolIsInstalled) {
    RegistrationE2eHome home;
    const fs::path h = home.tmp.path();
    const fs::path claude = h / ".claude" / "skills" / "tarnwick" / "SKILL.md";
    const fs::path agents = h / ".agents" / "skills" / "tarnwick" / "SKILL.md";
    // The earlier version's text, CRLF as it wrote it: recorded in the
    // marker for one file, not for the other (a marker from before the
    // records, or one lost).
    const std::string earlier = "---\r\nname: tarnwick\r\ndescription: an earlier text\r\n---\r\n\r\nOld body.\r\n";
    registration_e2e_write(claude, earlier);
    registration_e2e_write(agents, earlier);
    nlohmann::json marker = {{"clients", nlohmann::json::object()}, {"skills", nlohmann::json::object()}};
    marker["skills"][claude.string()] = tarnwick::sha256_hex(earlier);
    registration_e2e_write(home.data() / "mcp-registration.json", marker.dump(2));

    // The daemon as built here: a development build, which registers
    // nothing at boot.
    tarnwick::testing::TestDaemon d(home);
    ASSERT_TRUE(d.port) << d.why();
    ASSERT_TRUE(eventually([&] {
        return home.logs().find("MCP client registration finished off the boot path") != std::string::npos || !d.running();
    })) << d.why();
    EXPECT_FALSE(fs::exists(h / ".claude")) << "only the earlier version's folders were there";
    EXPECT_FALSE(fs::exists(h / ".agents" / "skills" / "tarnwick"));
    const auto after = nlohmann::json::parse(slurp(home.data() / "mcp-registration.json"), nullptr, false);
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["skills"], nlohmann::json::object()) << after.dump();
    EXPECT_TRUE(after["clients"].empty()) << after.dump();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_NE(home.logs().find("Removed Tarnwick skill where no client is installed path=" + agents.string()),
              std::string::npos) << home.logs();
}

}  // namespace
