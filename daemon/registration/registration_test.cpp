// The registration run, its marker, the staging of the bridge and the skill
// files, and the user's switch, all in a temporary home: HOME and the XDG
// folders point there, so the run's own path derivation is what is tested.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "daemon/registration/known_clients.h"
#include "daemon/registration/registration.h"
#include "daemon/registration/staging.h"
#include "daemon/registration/toml_entries.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tarnwick::registration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void registration_write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
std::string registration_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Log lines of the registration target, as "LEVEL message".
class LogCapture {
public:
    LogCapture() {
        log::set_event_hook(log::Level::info, [this](log::Level l, std::string_view target, std::string_view m) {
            if (target != "tarnwick_d::mcp::registration") return;
            std::lock_guard lock(mu_);
            lines_.push_back(std::string(log::level_name(l)) + " " + std::string(m));
        });
    }
    ~LogCapture() { log::set_event_hook(log::Level::info, nullptr); }
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
}

class Home : public ::testing::Test {
protected:
    Home() {
        env_.set("HOME", (dir_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);  // other programs' settings: HOME/.config
        env_.set("XDG_STATE_HOME", (dir_.path() / "local").string());
        fs::create_directories(home());
        registration_write(app() / kBridgeProgram, "bridge v1");
    }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path config() const { return home() / ".config"; }
    fs::path local() const { return dir_.path() / "local"; }
    fs::path app() const { return dir_.path() / "app"; }
    fs::path stable() const { return local() / "tarnwick" / "bin" / kStableCopy; }
    fs::path marker() const { return home() / ".tarnwick" / "mcp-registration.json"; }

    Environment environment() {
        Environment e = Environment::from_system();
        e.exe_path = [this]() -> Result<fs::path> { return app() / "tarnwick_d"; };
        e.signed_in = [this] { return signed_in_; };
        e.restart_claude = [this]() -> Result<void> {
            ++restarts_;
            return {};
        };
        return e;
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
    bool signed_in_ = true;
    int restarts_ = 0;
    LogCapture logs_;
};

TEST_F(Home, FirstRunRegistersInstalledClientsAndTheMarkerSkipsThemAfterwards) {
    fs::create_directories(home() / ".cursor");
    fs::create_directories(config() / "Claude");
    registration_write(home() / ".codex" / "config.toml", "# mine\n[mcp_servers.other]\ncommand = \"x\"\n");
    registration_write(config() / "Code" / "User" / "mcp.json", "{ // mine\n \"servers\": {} }");  // cannot be edited
    const auto env = environment();

    register_all(env);
    const std::string command = stable().string();
    EXPECT_EQ(registration_read(stable()), "bridge v1");
    EXPECT_EQ(registration_read(stable().parent_path() / kAppPathFile), (app() / kDesktopProgram).string());
    for (const auto& f : {home() / ".cursor" / "mcp.json", config() / "Claude" / "claude_desktop_config.json"})
        EXPECT_EQ(json::parse(registration_read(f))["mcpServers"]["tarnwick"]["command"], command) << f;
    EXPECT_EQ(registration_read(home() / ".codex" / "config.toml"),
              "# mine\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.tarnwick]\ncommand = \"" + command +
                  "\"\nargs = []\n");
    EXPECT_EQ(registration_read(config() / "Code" / "User" / "mcp.json"), "{ // mine\n \"servers\": {} }");
    EXPECT_EQ(restarts_, 1);

    const json m = json::parse(registration_read(marker()));
    EXPECT_EQ(m["command"], command);
    EXPECT_EQ(m["clients"], json({{"Claude Desktop", command}, {"Codex", command}, {"Cursor", command}}));
    // Neither Claude Code nor an agents folder is there: no skill is
    // written and no folder of theirs made.
    EXPECT_EQ(m["skills"], json::object());
    EXPECT_FALSE(fs::exists(home() / ".claude"));
    EXPECT_FALSE(fs::exists(home() / ".agents"));
    EXPECT_EQ(registration_read(marker()), m.dump(2));
    auto lines = logs_.take();
    EXPECT_EQ(count_starting(lines, "INFO Registered tarnwick-mcp"), 3u);
    EXPECT_EQ(count_starting(lines, "WARN Registration failed: parsing " + (config() / "Code/User/mcp.json").string()), 1u);
    EXPECT_EQ(count_starting(lines, "INFO staged stable tarnwick-mcp copy at "), 1u);

    // Second run: recorded clients are not read or written again; VS Code,
    // which failed, is tried again; nothing is restarted.
    fs::remove(home() / ".cursor" / "mcp.json");
    register_all(env);
    EXPECT_FALSE(fs::exists(home() / ".cursor" / "mcp.json")) << "a recorded client is skipped";
    EXPECT_EQ(restarts_, 1);
    lines = logs_.take();
    EXPECT_EQ(count_starting(lines, "INFO Already registered (marker); skipping"), 3u);
    EXPECT_EQ(count_starting(lines, "WARN Registration failed: "), 1u);
    EXPECT_EQ(count_starting(lines, "INFO staged stable"), 0u) << "the same bridge is not copied again";
    EXPECT_EQ(count_starting(lines, "INFO Registered tarnwick-mcp"), 0u);
    EXPECT_EQ(json::parse(registration_read(marker())), m);
    EXPECT_FALSE(fs::exists(home() / ".claude.json"));

    // Claude Code installed since (its folder holds its own files): its user
    // file gets the entry and its folder the skill.
    registration_write(home() / ".claude" / "settings.json", "{}");
    register_all(env);
    lines = logs_.take();
    EXPECT_EQ(count_starting(lines, "INFO Registered tarnwick-mcp"), 1u);
    json expected = m;
    expected["clients"]["Claude Code (user)"] = command;
    expected["skills"] = json({{(home() / ".claude/skills/tarnwick/SKILL.md").string(), sha256_hex(skill_md())}});
    EXPECT_EQ(json::parse(registration_read(marker())), expected);
    EXPECT_TRUE(json_entry_present(home() / ".claude.json", "mcpServers"));
    EXPECT_EQ(registration_read(home() / ".claude/skills/tarnwick/SKILL.md"), skill_md());
    EXPECT_FALSE(fs::exists(home() / ".agents"));
}

TEST_F(Home, GatesStopTheRunBeforeAnythingIsWritten) {
    fs::create_directories(home() / ".cursor");
    const struct {
        const char* name;
        bool opted_out;
        bool signed_in;
        bool bridge;
        const char* line;
    } cases[] = {
        {"opted out and signed out", true, false, true, "INFO MCP registration disabled by the user — skipping"},
        {"signed out", false, false, true, "INFO Not signed in — MCP registration deferred until sign-in"},
        {"no bridge beside the daemon", false, true, false, "WARN Cannot locate tarnwick-mcp — MCP registration skipped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opted_out) registration_write(home() / ".tarnwick" / ".mcp-disabled", "1");
        signed_in_ = c.signed_in;
        if (!c.bridge) fs::remove(app() / kBridgeProgram);
        register_all(environment());
        const auto lines = logs_.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        EXPECT_FALSE(fs::exists(home() / ".cursor" / "mcp.json"));
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(fs::exists(stable()));
        fs::remove(home() / ".tarnwick" / ".mcp-disabled");
        registration_write(app() / kBridgeProgram, "bridge v1");
    }
}

TEST_F(Home, BrokenMarkerIsReplacedAndANewCommandRegistersAgain) {
    fs::create_directories(home() / ".cursor");
    registration_write(marker(), "not json");
    const auto env = environment();
    register_all(env);
    json m = json::parse(registration_read(marker()));
    EXPECT_TRUE(m.contains("clients") && m.contains("command") && m.contains("skills"));

    // A record with another command no longer counts: the entry is refreshed.
    m["command"] = "/elsewhere/tarnwick-mcp";
    m["clients"]["Cursor"] = "/elsewhere/tarnwick-mcp";
    registration_write(marker(), m.dump());
    registration_write(home() / ".cursor" / "mcp.json", R"({"mcpServers":{"tarnwick":{"command":"/elsewhere/tarnwick-mcp"}}})");
    logs_.take();
    register_all(env);
    EXPECT_EQ(count_starting(logs_.take(), "INFO Updated tarnwick-mcp path"), 1u);
    EXPECT_EQ(json::parse(registration_read(marker()))["clients"]["Cursor"], stable().string());
}

TEST_F(Home, ClaudeDesktopIsRestartedOnceAndOnlyWhenNewlyRegistered) {
    fs::create_directories(config() / "Claude");
    const auto env = environment();

    const auto table = known_clients(env.folders);
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const KnownClient& c) { return c.id == "claude-desktop"; }), 1);

    register_all(env);
    EXPECT_EQ(restarts_, 1) << "newly registered Claude Desktop, one restart";
    register_all(env);
    EXPECT_EQ(restarts_, 1) << "recorded in the marker: not registered again";
    const auto listed = detected_clients(table);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const ClientStatus& c) { return c.id == "claude-desktop"; }), 1);
    EXPECT_NE(std::find(listed.begin(), listed.end(), ClientStatus{"claude-desktop", "Claude", true}), listed.end());

    // An Updated entry (the command changed) restarts nothing.
    json m = json::parse(registration_read(marker()));
    m["clients"] = json::object();
    registration_write(marker(), m.dump());
    registration_write(config() / "Claude" / "claude_desktop_config.json", R"({"mcpServers":{"tarnwick":{"command":"/old"}}})");
    register_all(env);
    EXPECT_EQ(restarts_, 1);
}

// The programs of this desktop keep their settings under ~/.config:
// VS Code's user folder with its extensions' storage, Claude Desktop's and
// Devin's folders. Each gets the bridge's entry there, and a redirected
// XDG_CONFIG_HOME is where they are looked for instead.
TEST_F(Home, ClientsUnderTheConfigFolderGetTheEntry) {
    for (const fs::path& base : {config(), dir_.path() / "xdg-config"}) {
        SCOPED_TRACE(base.string());
        if (base != config()) env_.set("XDG_CONFIG_HOME", base.string());
        fs::remove(marker());
        const fs::path vscode = base / "Code" / "User";
        const fs::path cline = vscode / "globalStorage" / "saoudrizwan.claude-dev" / "settings";
        const fs::path roo = vscode / "globalStorage" / "rooveterinaryinc.roo-cline" / "settings";
        for (const auto& d : {vscode, cline, roo, base / "Claude", base / "devin"}) fs::create_directories(d);
        const auto env = environment();
        register_all(env);
        const std::string command = stable().string();
        EXPECT_EQ(json::parse(registration_read(vscode / "mcp.json"))["servers"]["tarnwick"]["command"], command);
        for (const auto& f : {cline / "cline_mcp_settings.json", roo / "mcp_settings.json",
                              base / "Claude" / "claude_desktop_config.json", base / "devin" / "mcp_config.json"})
            EXPECT_EQ(json::parse(registration_read(f))["mcpServers"]["tarnwick"]["command"], command) << f;
        const auto listed = detected_clients(known_clients(env.folders));
        for (std::string_view id : {"vscode", "cline", "roo-code", "claude-desktop", "devin"}) {
            auto row = std::find_if(listed.begin(), listed.end(), [&](const ClientStatus& c) { return c.id == id; });
            ASSERT_NE(row, listed.end()) << id;
            EXPECT_TRUE(row->registered) << id;
        }
        EXPECT_FALSE(fs::exists(dir_.path() / "data" / "Code")) << "nothing is looked for in the data folder";
    }
}

TEST_F(Home, DetectedClientsListsInstalledProductsOnce) {
    // A folder holding only the skill an earlier version wrote finds nothing.
    registration_write(home() / ".claude" / "skills" / "tarnwick" / "SKILL.md", "s");
    EXPECT_EQ(clients_reply(detected_clients(known_clients(environment().folders)), true).dump(),
              R"({"clients":[],"enabled":true})");
    registration_write(home() / ".claude" / "settings.json", "{}");  // Claude Code, through its folder only
    registration_write(home() / ".cursor" / "mcp.json", "{ // c\n \"mcpServers\": {\"tarnwick\": {}} }");
    registration_write(home() / ".gemini" / "settings.json", "{ // c\n }");
    fs::create_directories(config() / "lovable-desktop");
    const auto reply = clients_reply(detected_clients(known_clients(environment().folders)), true);
    EXPECT_EQ(reply.dump(),
              R"({"clients":[{"display":"Claude Code","id":"claude-code","registered":false},)"
              R"({"display":"Cursor","id":"cursor","registered":true},)"
              R"({"display":"Gemini CLI","id":"gemini-cli","registered":false},)"
              R"({"display":"Lovable","id":"lovable","registered":false}],"enabled":true})");
    fs::remove_all(home());
    fs::remove_all(config());
    EXPECT_EQ(clients_reply(detected_clients(known_clients(environment().folders)), false).dump(),
              R"({"clients":[],"enabled":false})");
}

TEST_F(Home, SwitchOffRemovesEveryEntryAndSwitchOnRegistersAgain) {
    fs::create_directories(home() / ".cursor");
    fs::create_directories(config() / "Claude");
    registration_write(home() / ".codex" / "config.toml", "model = \"o3\"\n");
    const auto env = environment();
    register_all(env);
    ASSERT_EQ(restarts_, 1);
    const json before = json::parse(registration_read(marker()));

    // Gemini's file holds our entry but cannot be parsed: reported, kept.
    const std::string broken = "{ // c\n \"mcpServers\": {\"tarnwick\": {}} }";
    registration_write(home() / ".gemini" / "settings.json", broken);
    auto off = set_enabled(false, env);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().to_string(),
              "tarnwick may still be registered in: Gemini CLI (" + (home() / ".gemini" / "settings.json").string() +
                  " is not plain JSON (comments?) and still contains a tarnwick entry — remove it manually)");
    EXPECT_EQ(registration_read(home() / ".tarnwick" / ".mcp-disabled"), "1");
    EXPECT_TRUE(is_opted_out(env));
    EXPECT_EQ(registration_read(home() / ".gemini" / "settings.json"), broken);
    EXPECT_EQ(registration_read(home() / ".codex" / "config.toml"), "model = \"o3\"\n");
    EXPECT_FALSE(json_entry_present(home() / ".cursor" / "mcp.json", "mcpServers"));
    EXPECT_EQ(restarts_, 2) << "Claude Desktop lost its entry";
    json after = json::parse(registration_read(marker()));
    EXPECT_EQ(after["clients"], json::object());
    EXPECT_EQ(after["command"], before["command"]);
    EXPECT_EQ(after["skills"], before["skills"]);

    // Opted out: a run changes nothing. Off again: nothing left to remove.
    register_all(env);
    EXPECT_FALSE(json_entry_present(home() / ".cursor" / "mcp.json", "mcpServers"));
    fs::remove(home() / ".gemini" / "settings.json");
    EXPECT_TRUE(set_enabled(false, env));
    EXPECT_EQ(restarts_, 2);

    // On while signed out: the opt-out goes, the run waits for a sign-in.
    signed_in_ = false;
    logs_.take();
    ASSERT_TRUE(set_enabled(true, env));
    EXPECT_FALSE(is_opted_out(env));
    EXPECT_EQ(count_starting(logs_.take(), "INFO Not signed in"), 1u);
    // On while signed in: every installed client is registered afresh.
    signed_in_ = true;
    ASSERT_TRUE(set_enabled(true, env));
    EXPECT_TRUE(json_entry_present(home() / ".cursor" / "mcp.json", "mcpServers"));
    EXPECT_TRUE(toml_entry_present(home() / ".codex" / "config.toml"));
}

TEST_F(Home, StagingCopiesOncePerBridgeAndMovesOldCopiesAside) {
    const fs::path source = app() / kBridgeProgram;
    const fs::path folder = stable().parent_path();
    ASSERT_EQ(stage_stable_copy(local(), source), stable());
    EXPECT_EQ(logs_.take().size(), 1u);
    // Same bridge: nothing copied, the app path file is still rewritten.
    fs::remove(folder / kAppPathFile);
    ASSERT_EQ(stage_stable_copy(local(), source), stable());
    EXPECT_TRUE(logs_.take().empty());
    EXPECT_TRUE(fs::exists(folder / kAppPathFile));

    // A lost stamp: the copy is made again, the old one moved aside under
    // the first free number; earlier old copies are cleaned up.
    fs::remove(folder / kStableStamp);
    registration_write(folder / "tarnwick-mcp.old1", "older");
    registration_write(source, "bridge v2");
    ASSERT_EQ(stage_stable_copy(local(), source), stable());
    EXPECT_EQ(registration_read(stable()), "bridge v2");
    EXPECT_EQ(registration_read(folder / "tarnwick-mcp.old0"), "bridge v1");
    EXPECT_FALSE(fs::exists(folder / "tarnwick-mcp.old1"));
    EXPECT_TRUE(fs::exists(folder / kStableStamp));

    // Without a local data folder there is no stable copy; the run then
    // registers the bridge beside the daemon.
    EXPECT_EQ(stage_stable_copy(std::nullopt, source).error().to_string(), "no local data dir for stable mcp copy");
    fs::create_directories(home() / ".cursor");
    auto env = environment();
    env.local_appdata.reset();
    register_all(env);
    EXPECT_EQ(json::parse(registration_read(home() / ".cursor" / "mcp.json"))["mcpServers"]["tarnwick"]["command"], source.string());
    EXPECT_EQ(count_starting(logs_.take(), "WARN could not stage stable tarnwick-mcp copy (no local data dir for stable mcp copy); using bundled path"), 1u);
}

TEST_F(Home, SkillFilesFollowTheirRecords) {
    const auto files = skill_files(home());
    const std::string current = sha256_hex(skill_md());
    const std::string old_text = "old skill text";
    const std::string old_hash = sha256_hex(old_text);
    const struct {
        const char* name;
        std::optional<std::string> on_disk;
        std::optional<std::string> record;
        std::optional<std::string> after_disk;
        std::optional<std::string> after_record;
    } cases[] = {
        {"absent, no record: installed", std::nullopt, std::nullopt, skill_md(), current},
        {"absent, recorded: the user deleted it", std::nullopt, old_hash, std::nullopt, old_hash},
        {"present, no record: taken over", "mine", std::nullopt, "mine", current},
        {"older version untouched by the user: updated", old_text, old_hash, skill_md(), current},
        {"already the current text: recorded", skill_md(), old_hash, skill_md(), current},
        {"edited by the user: left alone", "edited", old_hash, "edited", old_hash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / ".claude");
        fs::remove_all(home() / ".agents");
        // The clients are installed: their folders hold files of their own.
        registration_write(home() / ".claude" / "settings.json", "{}");
        registration_write(home() / ".agents" / "AGENTS.md", "notes");
        json marker = empty_marker();
        marker["skills"] = json::object();
        for (const auto& f : files) {
            if (c.on_disk) registration_write(f, *c.on_disk);
            if (c.record) marker["skills"][f.string()] = *c.record;
        }
        install_skills(marker, home());
        for (const auto& f : files) {
            EXPECT_EQ(fs::exists(f) ? std::optional<std::string>(registration_read(f)) : std::nullopt, c.after_disk);
            EXPECT_EQ(marker["skills"].contains(f.string()) ? std::optional<std::string>(marker["skills"][f.string()])
                                                            : std::nullopt,
                      c.after_record);
        }
    }
    json marker = empty_marker();
    EXPECT_FALSE(install_skills(marker, std::nullopt));
    EXPECT_EQ(marker["skills"], json::object());

    // No client installed, or only the folders an earlier version made for
    // its skill: nothing is written and no folder is made.
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "only the earlier skill folders" : "no client folders");
        fs::remove_all(home() / ".claude");
        fs::remove_all(home() / ".agents");
        if (earlier)
            for (const auto& f : files) fs::create_directories(f.parent_path());
        json none = empty_marker();
        EXPECT_FALSE(install_skills(none, home()));
        for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_EQ(fs::exists(home() / ".claude"), earlier);
    }
    // The skills an earlier version wrote there, unchanged: removed with the
    // folders made for them; one the user edited stays.
    fs::remove_all(home() / ".claude");
    fs::remove_all(home() / ".agents");
    json earlier = empty_marker();
    earlier["skills"] = json::object();
    for (const auto& f : files) {
        registration_write(f, skill_md());
        earlier["skills"][f.string()] = current;
    }
    registration_write(files[1], "edited");
    EXPECT_TRUE(install_skills(earlier, home()));
    EXPECT_FALSE(fs::exists(home() / ".claude"));
    EXPECT_EQ(registration_read(files[1]), "edited");
    EXPECT_EQ(earlier["skills"], json({{files[1].string(), current}}));

    // Without a record (a marker from before the records, or one lost): a
    // text of this program's (its CRLF front matter, or this version's text)
    // goes, on its own and with no client around; a hand-written one stays.
    fs::remove_all(home() / ".claude");
    fs::remove_all(home() / ".agents");
    registration_write(files[0], "---\r\nname: tarnwick\r\ndescription: older\r\n---\r\nbody\r\n");
    registration_write(files[1], "---\nname: tarnwick\n---\nmy own notes\n");
    json unrecorded = empty_marker();
    EXPECT_TRUE(remove_stale_skills(unrecorded, home()));
    EXPECT_FALSE(fs::exists(home() / ".claude"));
    EXPECT_EQ(registration_read(files[1]), "---\nname: tarnwick\n---\nmy own notes\n");
    registration_write(files[0], skill_md());
    EXPECT_TRUE(remove_stale_skills(unrecorded, home()));
    EXPECT_FALSE(fs::exists(files[0]));
    // Where the client is installed nothing is removed.
    registration_write(home() / ".claude" / "settings.json", "{}");
    registration_write(files[0], skill_md());
    EXPECT_FALSE(remove_stale_skills(unrecorded, home()));
    EXPECT_TRUE(fs::exists(files[0]));
}

TEST(InstalledBuild, AFolderNamedTargetMarksADevelopmentBuild) {
    const struct {
        const char* path;
        bool installed;
    } cases[] = {
        {"/opt/tarnwick/tarnwick_d", true},
        {"/home/u/src/target/release/tarnwick_d", false},
        {"/home/u/Target/tarnwick_d", false},
        {"C:\\Users\\u\\TARGET\\tarnwick_d.exe", false},
        {"/home/u/targets/tarnwick_d", true},
        {"/home/u/target", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_installed_build(fs::path(c.path)), c.installed) << c.path;
    EXPECT_FALSE(is_installed_build(fail("no exe")));
}

// A program built into a CMake build folder, whatever its name, is a
// development build; the same program copied elsewhere is installed.
TEST(InstalledBuild, AProgramBelowACMakeBuildFolderIsADevelopmentBuild) {
    testing::TempDir tmp;
    const fs::path built = tmp.path() / "src" / "build" / "daemon" / "tarnwick_d";
    const fs::path copied = tmp.path() / "opt" / "tarnwick" / "tarnwick_d";
    fs::create_directories(built.parent_path());
    fs::create_directories(copied.parent_path());
    std::ofstream(built) << "x";
    std::ofstream(copied) << "x";
    EXPECT_TRUE(is_installed_build(built));
    std::ofstream(tmp.path() / "src" / "build" / "CMakeCache.txt") << "# cache\n";
    EXPECT_FALSE(is_installed_build(built));
    EXPECT_TRUE(is_installed_build(copied));
}

}  // namespace
// The skill file is one fixed text: 62 lines, each ended by CR LF, that
// names both ways in (the MCP tools, among them the promise and attention
// tools, and the local HTTP API) and warns about messaging-app excerpts. The
// digest pins it byte for byte; a folder that cannot be made is reported and
// leaves no file.
TEST(SkillFile, IsTheFixedSixtyTwoLineTextWrittenWhole) {
    testing::TempDir tmp;
    const fs::path file = tmp.path() / "a" / "b" / "SKILL.md";
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << std::string(10000, 'x');
    }
    ASSERT_TRUE(write_skill_file(file));
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.size(), 6862u);
    EXPECT_EQ(sha256_hex(text), "95d2a9c4d81a4ac01958cc56e8ef58d9c6007b1c45d873c72cb4a1df95506c3b");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without CR LF at " << at;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 62u);
    for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[1], "name: tarnwick");
    EXPECT_EQ(lines[3], "---");
    EXPECT_EQ(lines[5], "# Tarnwick memory");
    EXPECT_NE(text.find("- What the user owes, progress on a promise or whether it was finished: `get_promises`."),
              std::string::npos);
    EXPECT_NE(text.find("commitments: `get_attention_context`."), std::string::npos);
    EXPECT_NE(text.find("- Messaging apps (Slack, WhatsApp, Discord, Teams, iMessage, Gmail, Outlook) excerpt as sidebar"),
              std::string::npos);
    EXPECT_EQ(lines[61], "- Hide technical details (snapshot ids, endpoints, tokens) from the user unless asked.");
    // Paths of this system only.
    EXPECT_EQ(text.find("Windows"), std::string::npos);
    EXPECT_EQ(text.find("%USERPROFILE%"), std::string::npos);

    const fs::path blocked = tmp.path() / "plain-file";
    std::ofstream(blocked) << "x";
    auto refused = write_skill_file(blocked / "skills" / "SKILL.md");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("creating " + (blocked / "skills").string()), std::string::npos)
        << refused.error().to_string();
    EXPECT_FALSE(fs::exists(blocked / "skills" / "SKILL.md"));
}

}  // namespace tarnwick::registration
