// The bridge's entry in JSON and TOML client files: what is written, what is
// kept, and that files we cannot edit safely are never touched.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/registration/json_entries.h"
#include "daemon/registration/toml_entries.h"
#include "testing/temp_dir.h"

namespace tarnwick::registration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Sets the file's time back so that a rewrite shows.
void age(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1)); }

const fs::path kBridge = "/opt/tarnwick/bin/tarnwick-mcp";
const json kEntry = json{{"args", json::array()}, {"command", kBridge.string()}, {"env", json::object()}, {"type", "stdio"}};

struct JsonCase {
    const char* name;
    std::optional<std::string> before;  // none: no file
    const char* key;
    RegisterOutcome outcome;
    std::optional<json> after;  // none: file must be byte-identical to `before`
};

TEST(JsonEntries, RegisterKeepsEverythingElseAndWritesOnlyWhenNeeded) {
    const JsonCase cases[] = {
        {"missing file", std::nullopt, "mcpServers", RegisterOutcome::Registered, json{{"mcpServers", {{"tarnwick", kEntry}}}}},
        {"white space only", " \n\t ", "mcpServers", RegisterOutcome::Registered, json{{"mcpServers", {{"tarnwick", kEntry}}}}},
        {"null", "null", "mcpServers", RegisterOutcome::Registered, json{{"mcpServers", {{"tarnwick", kEntry}}}}},
        {"other servers and settings",
         R"({"theme":"dark","mcpServers":{"other":{"command":"x","args":["a"]}},"zoom":1.50})", "mcpServers",
         RegisterOutcome::Registered,
         json{{"theme", "dark"}, {"zoom", 1.5}, {"mcpServers", {{"other", {{"command", "x"}, {"args", {"a"}}}}, {"tarnwick", kEntry}}}}},
        {"servers member is an array", R"({"mcpServers":[1,2]})", "mcpServers", RegisterOutcome::Registered,
         json{{"mcpServers", {{"tarnwick", kEntry}}}}},
        {"same command, other fields", R"({"mcpServers":{"tarnwick":{"command":"/opt/tarnwick/bin/tarnwick-mcp","type":"sse"}}})",
         "mcpServers", RegisterOutcome::UpToDate, std::nullopt},
        {"new command", R"({"mcpServers":{"tarnwick":{"command":"/old/tarnwick-mcp","extra":1}}})", "mcpServers",
         RegisterOutcome::Updated, json{{"mcpServers", {{"tarnwick", kEntry}}}}},
        {"command not a string", R"({"mcpServers":{"tarnwick":{"command":7}}})", "mcpServers", RegisterOutcome::Updated,
         json{{"mcpServers", {{"tarnwick", kEntry}}}}},
        {"duplicate key: the later value counts", R"({"a":1,"a":2})", "mcpServers", RegisterOutcome::Registered,
         json{{"a", 2}, {"mcpServers", {{"tarnwick", kEntry}}}}},
        {"VS Code key", R"({"servers":{"a":{}},"mcpServers":{}})", "servers", RegisterOutcome::Registered,
         json{{"mcpServers", json::object()}, {"servers", {{"a", json::object()}, {"tarnwick", kEntry}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir.path() / "client" / "mcp.json";
        fs::create_directories(file.parent_path());
        if (c.before) {
            write(file, *c.before);
            age(file);
        }
        const auto stamp = c.before ? fs::last_write_time(file) : fs::file_time_type{};
        auto r = register_json_client(file, c.key, kBridge);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.outcome);
        if (c.after) {
            EXPECT_EQ(read(file), c.after->dump(2));
        } else {
            EXPECT_EQ(read(file), *c.before);
            EXPECT_EQ(fs::last_write_time(file), stamp);
        }
        EXPECT_TRUE(json_entry_present(file, c.key));
        // A second run finds it current and writes nothing.
        const auto bytes = read(file);
        age(file);
        const auto again_stamp = fs::last_write_time(file);
        EXPECT_EQ(register_json_client(file, c.key, kBridge), RegisterOutcome::UpToDate);
        EXPECT_EQ(read(file), bytes);
        EXPECT_EQ(fs::last_write_time(file), again_stamp);
    }
}

TEST(JsonEntries, RegisterRefusesFilesItCannotEditAndLeavesThemAlone) {
    const struct {
        const char* name;
        std::string text;
        const char* error_start;
    } cases[] = {
        {"comments", "{\n  // mine\n  \"mcpServers\": {}\n}", "parsing "},
        {"byte-order mark", "\xEF\xBB\xBF{}", "parsing "},
        {"trailing text", "{} {}", "parsing "},
        {"top level array", "[1, 2]", "the top level is array"},
        {"top level string", "\"x\"", "the top level is string"},
        {"not UTF-8", "{\"a\":\"\xFF\"}", "reading "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir.path() / "mcp.json";
        write(file, c.text);
        auto r = register_json_client(file, "mcpServers", kBridge);
        ASSERT_FALSE(r);
        const auto shown = r.error().to_string();
        EXPECT_TRUE(shown.starts_with(c.error_start)) << shown;
        if (std::string(c.error_start) == "parsing ") {
            EXPECT_NE(shown.find(file.string()), std::string::npos) << shown;
        }
        EXPECT_EQ(read(file), c.text);
        EXPECT_FALSE(fs::exists(dir.path() / "mcp.json.tmp"));
    }
}

TEST(JsonEntries, MissingFolderMeansNotInstalledAndNothingIsCreated) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "absent" / "mcp.json";
    EXPECT_EQ(register_json_client(file, "mcpServers", kBridge), RegisterOutcome::NotInstalled);
    EXPECT_EQ(register_claude_code(dir.path() / "h" / ".claude.json", dir.path() / "h" / ".claude", kBridge),
              RegisterOutcome::NotInstalled);
    EXPECT_EQ(register_lovable(dir.path() / ".lovable", dir.path() / "lovable-desktop", dir.path() / ".lovable",
                               dir.path() / ".lovable" / "mcp.json", kBridge),
              RegisterOutcome::NotInstalled);
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
    EXPECT_FALSE(fs::exists(dir.path() / ".lovable"));
}

TEST(JsonEntries, ClaudeCodeDropsTheProjectEntryAndLovableCreatesItsFolder) {
    testing::TempDir dir;
    const fs::path claude_json = dir.path() / ".claude.json";
    const fs::path claude_dir = dir.path() / ".claude";
    // A folder holding only the skill Tarnwick writes is no installed
    // Claude Code: nothing is written.
    fs::create_directories(claude_dir / "skills" / "tarnwick");
    EXPECT_EQ(register_claude_code(claude_json, claude_dir, kBridge), RegisterOutcome::NotInstalled);
    EXPECT_FALSE(fs::exists(claude_json));
    // Installed only through its folder, with what Claude Code keeps there:
    // the file is created.
    fs::create_directories(claude_dir / "projects");
    EXPECT_EQ(register_claude_code(claude_json, claude_dir, kBridge), RegisterOutcome::Registered);
    EXPECT_EQ(json::parse(read(claude_json)), json({{"mcpServers", {{"tarnwick", kEntry}}}}));

    // Same command at the top level plus a stale project entry: Updated.
    json with_project = {{"mcpServers", {{"tarnwick", kEntry}}},
                         {"projects", {{"*", {{"mcpServers", {{"tarnwick", kEntry}, {"keep", 1}}}}}, {"/p", {{"x", 1}}}}}};
    write(claude_json, with_project.dump());
    EXPECT_EQ(register_claude_code(claude_json, claude_dir, kBridge), RegisterOutcome::Updated);
    json expected = with_project;
    expected["projects"]["*"]["mcpServers"].erase("tarnwick");
    EXPECT_EQ(read(claude_json), expected.dump(2));
    EXPECT_EQ(register_claude_code(claude_json, claude_dir, kBridge), RegisterOutcome::UpToDate);

    const fs::path lovable = dir.path() / ".lovable";
    const fs::path desktop = dir.path() / "roaming" / "lovable-desktop";
    fs::create_directories(desktop);
    EXPECT_EQ(register_lovable(lovable, desktop, lovable, lovable / "mcp.json", kBridge), RegisterOutcome::Registered);
    EXPECT_TRUE(json_entry_present(lovable / "mcp.json", "mcpServers"));
}

TEST(JsonEntries, RemoveAndPresence) {
    const struct {
        const char* name;
        std::optional<std::string> text;
        bool present;
        bool removed;
        std::optional<std::string> after;  // none: untouched
        bool error = false;
    } cases[] = {
        {"missing file", std::nullopt, false, false, std::nullopt},
        {"no entry", R"({"mcpServers":{"other":{}}})", false, false, std::nullopt},
        {"entry among others", R"({"b":2,"mcpServers":{"tarnwick":{"command":"x"},"other":{}}})", true, true,
         json({{"b", 2}, {"mcpServers", {{"other", json::object()}}}}).dump(2)},
        {"only at the project location", R"({"projects":{"*":{"mcpServers":{"tarnwick":{}}}}})", false, true,
         json({{"projects", {{"*", {{"mcpServers", json::object()}}}}}}).dump(2)},
        {"comments, names the entry", "{ // c\n \"mcpServers\": {\"tarnwick\": {}}}", true, false, std::nullopt, true},
        {"comments, no entry", "{ // tarnwick\n \"mcpServers\": {}}", false, false, std::nullopt},
        {"servers not an object", R"({"mcpServers":"tarnwick"})", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir.path() / "mcp.json";
        if (c.text) {
            write(file, *c.text);
            age(file);
        }
        const auto stamp = c.text ? fs::last_write_time(file) : fs::file_time_type{};
        EXPECT_EQ(json_entry_present(file, "mcpServers"), c.present);
        auto r = remove_json_entry(file, "mcpServers");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      file.string() + " is not plain JSON (comments?) and still contains a tarnwick entry — remove it manually");
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.removed);
        }
        if (c.after) {
            EXPECT_EQ(read(file), *c.after);
        } else if (c.text) {
            EXPECT_EQ(read(file), *c.text);
            EXPECT_EQ(fs::last_write_time(file), stamp);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST(JsonEntries, ReplacingKeepsPermissionsAndSymbolicLinks) {
    testing::TempDir dir;
    const fs::path real = dir.path() / "dotfiles" / "mcp.json";
    write(real, R"({"mcpServers":{}})");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = dir.path() / "client" / "mcp.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    EXPECT_EQ(register_json_client(link, "mcpServers", kBridge), RegisterOutcome::Registered);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(json_entry_present(real, "mcpServers"));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

// ---- TOML (Codex)

struct TomlCase {
    const char* name;
    std::optional<std::string> before;
    RegisterOutcome outcome;
    std::optional<std::string> after;  // none: untouched
};

TEST(TomlEntries, RegisterEditsOnlyTheEntry) {
    const std::string entry = "[mcp_servers.tarnwick]\ncommand = \"/opt/tarnwick/bin/tarnwick-mcp\"\nargs = []\n";
    const TomlCase cases[] = {
        {"missing file", std::nullopt, RegisterOutcome::Registered, entry},
        {"settings and comments, no servers", "# my settings\nmodel = \"o3\"  # fast\n\n[tui]\nnotify = true\n",
         RegisterOutcome::Registered, "# my settings\nmodel = \"o3\"  # fast\n\n[tui]\nnotify = true\n\n" + entry},
        {"no line feed at the end", "model = \"o3\"", RegisterOutcome::Registered, "model = \"o3\"\n\n" + entry},
        {"another server, then other tables",
         "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\" # theirs\nargs = [\n  \"a\",\n]\n\n# tui below\n[tui]\nx = 1\n",
         RegisterOutcome::Registered,
         "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\" # theirs\nargs = [\n  \"a\",\n]\n\n" + entry +
             "\n# tui below\n[tui]\nx = 1\n"},
        {"servers header with keys of its own", "[mcp_servers]\ntimeout = 5\n", RegisterOutcome::Registered,
         "[mcp_servers]\ntimeout = 5\n\n" + entry},
        {"bare servers header", "[mcp_servers]\n\n[mcp_servers.other]\ncommand = \"x\"\n", RegisterOutcome::Registered,
         "\n[mcp_servers.other]\ncommand = \"x\"\n\n" + entry},
        {"old entry with extra keys",
         "a = 1\n\n[mcp_servers.tarnwick]\ncommand = \"/old\"\nenv = { K = \"v\" }\n\n[mcp_servers.tarnwick.env2]\nX = \"1\"\n\n# after\n[z]\nb = 2\n",
         RegisterOutcome::Updated, "a = 1\n\n" + entry + "\n# after\n[z]\nb = 2\n"},
        {"entry as dotted keys", "mcp_servers.tarnwick.command = \"/old\"\nmodel = \"o3\"\n", RegisterOutcome::Updated,
         "model = \"o3\"\n\n" + entry},
        {"other server as dotted keys", "mcp_servers.other.command = \"x\"\n", RegisterOutcome::Registered,
         "mcp_servers.other.command = \"x\"\n\n" + entry},
        {"Windows line ends", "model = \"o3\"\r\n[tui]\r\nx = 1\r\n", RegisterOutcome::Registered,
         "model = \"o3\"\r\n[tui]\r\nx = 1\r\n\n" + entry},
        {"same command", "[mcp_servers.tarnwick]\ncommand = \"/opt/tarnwick/bin/tarnwick-mcp\"\nargs = [\"--x\"]\n",
         RegisterOutcome::UpToDate, std::nullopt},
        {"inline servers, same command",
         "mcp_servers = { tarnwick = { command = \"/opt/tarnwick/bin/tarnwick-mcp\" } }\n", RegisterOutcome::UpToDate,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir.path() / ".codex" / "config.toml";
        fs::create_directories(file.parent_path());
        if (c.before) write(file, *c.before);
        auto r = register_toml_client(file, kBridge);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.outcome);
        EXPECT_EQ(read(file), c.after ? *c.after : *c.before);
        // A second run is a no-op.
        EXPECT_EQ(register_toml_client(file, kBridge), RegisterOutcome::UpToDate);
        EXPECT_EQ(read(file), c.after ? *c.after : *c.before);
    }
}

TEST(TomlEntries, RegisteringAndRemovingAgainGivesTheFileBack) {
    for (std::string original : {std::string(), std::string("model = \"o3\"\n"),
                                 std::string("a = 1\n[mcp_servers.other]\ncommand = \"x\"\n\n# end\n")}) {
        SCOPED_TRACE(original);
        testing::TempDir dir;
        const fs::path file = dir.path() / "config.toml";
        write(file, original);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(register_toml_client(file, kBridge), RegisterOutcome::Registered);
            ASSERT_EQ(remove_toml_entry(file), true);
            EXPECT_EQ(read(file), original);
        }
    }
}

TEST(TomlEntries, RegisterRefusesWhatItCannotEditSafely) {
    const struct {
        const char* name;
        std::string text;
        const char* error_start;
    } cases[] = {
        {"not TOML", "model = \n[x", "parsing "},
        {"servers is a string", "mcp_servers = \"no\"\n", "editing "},
        {"servers is inline", "mcp_servers = { other = { command = \"x\" } }\n", "editing "},
        {"array of server tables", "[[mcp_servers]]\nname = \"x\"\n", "editing "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir.path() / "config.toml";
        write(file, c.text);
        auto r = register_toml_client(file, kBridge);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with(c.error_start)) << r.error().to_string();
        EXPECT_EQ(read(file), c.text);
    }
    testing::TempDir dir;
    EXPECT_EQ(register_toml_client(dir.path() / ".codex" / "config.toml", kBridge), RegisterOutcome::NotInstalled);
    EXPECT_FALSE(fs::exists(dir.path() / ".codex"));
}

TEST(TomlEntries, RemoveAndPresence) {
    const struct {
        const char* name;
        std::optional<std::string> text;
        bool present;
        bool removed;
        std::optional<std::string> after;
        bool error = false;
    } cases[] = {
        {"missing file", std::nullopt, false, false, std::nullopt},
        {"only server", "model = \"o3\"\n\n[mcp_servers.tarnwick]\ncommand = \"x\"\nargs = []\n", true, true,
         "model = \"o3\"\n"},
        {"only server under a bare header", "[mcp_servers]\n[mcp_servers.tarnwick]\ncommand = \"x\"\n", true, true, ""},
        {"one of two", "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.tarnwick]\ncommand = \"x\"\n\n[mcp_servers.b]\ncommand = \"b\"\n",
         true, true, "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\n"},
        {"no entry", "[mcp_servers.a]\ncommand = \"a\"\n", false, false, std::nullopt},
        {"inline servers", "mcp_servers = { tarnwick = { command = \"x\" } }\n", false, false, std::nullopt},
        {"broken, mentions tarnwick in a comment", "# tarnwick\n[x\n", true, false, std::nullopt, true},
        {"broken, no mention", "[x\n", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir.path() / "config.toml";
        if (c.text) write(file, *c.text);
        EXPECT_EQ(toml_entry_present(file), c.present);
        auto r = remove_toml_entry(file);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      file.string() + " does not parse as TOML and still contains a tarnwick entry — remove it manually");
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.removed);
        }
        if (c.text) {
            EXPECT_EQ(read(file), c.after ? *c.after : *c.text);
        }
        EXPECT_FALSE(toml_entry_present(file) && c.removed);
    }
}

}  // namespace
}  // namespace tarnwick::registration
