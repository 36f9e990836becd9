#include "daemon/registration/known_clients.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/api/client_replies.h"
#include "daemon/registration/files.h"
#include "daemon/registration/toml_entries.h"
#include "platform/known_folders.h"

namespace tarnwick::registration {

namespace fs = std::filesystem;

namespace {

// The Cline extension's global-storage folder: its marketplace identifier.
constexpr const char* kClineExtension = "saoudrizwan.claude-dev";

KnownClient json_client(std::string label, std::string display, std::string id, fs::path file,
                        std::string key = "mcpServers") {
    KnownClient c{std::move(label), std::move(display), std::move(id), {}, {}, {}, {}};
    c.detect = [folder = file.parent_path()] { return path_exists(folder); };
    c.register_bridge = [file, key](const fs::path& bridge) { return register_json_client(file, key, bridge); };
    c.unregister = [file, key] { return remove_json_entry(file, key); };
    c.is_registered = [file, key] { return json_entry_present(file, key); };
    return c;
}

}  // namespace

ClientFolders client_folders() {
    ClientFolders f;
    auto home = platform::profile_dir();
    f.home = home ? *home : fs::path(".");
    auto config = platform::config_dir();
    f.config = config ? *config : f.home / ".config";
    return f;
}

std::vector<KnownClient> known_clients(const ClientFolders& folders) {
    const fs::path& home = folders.home;
    const fs::path& config = folders.config;
    const fs::path code_storage = config / "Code" / "User" / "globalStorage";
    std::vector<KnownClient> t;

    {
        const fs::path file = home / ".claude.json";
        const fs::path folder = home / ".claude";
        KnownClient c{"Claude Code (user)", "Claude Code", "claude-code", {}, {}, {}, {}};
        // Found by what Claude Code keeps, not by the skill Tarnwick adds.
        c.detect = [file, folder] { return holds_client_files(folder) || path_exists(file); };
        c.register_bridge = [file, folder](const fs::path& bridge) { return register_claude_code(file, folder, bridge); };
        c.unregister = [file] { return remove_json_entry(file, "mcpServers"); };
        c.is_registered = [file] { return json_entry_present(file, "mcpServers"); };
        t.push_back(std::move(c));
    }
    t.push_back(json_client("Claude Desktop", "Claude", "claude-desktop", config / "Claude" / "claude_desktop_config.json"));
    t.push_back(json_client("Cursor", "Cursor", "cursor", home / ".cursor" / "mcp.json"));
    t.push_back(json_client("Windsurf", "Windsurf", "windsurf", home / ".codeium" / "windsurf" / "mcp_config.json"));
    t.push_back(json_client("Cline", "Cline", "cline",
                            code_storage / kClineExtension / "settings" / "cline_mcp_settings.json"));
    t.push_back(json_client("Roo Code v2", "Roo Code", "roo-code",
                            code_storage / "rooveterinaryinc.roo-cline" / "settings" / "mcp_settings.json"));
    t.push_back(json_client("Continue.dev", "Continue", "continue", home / ".continue" / "config.json"));
    {
        const fs::path folder = home / ".codex";
        const fs::path file = folder / "config.toml";
        KnownClient c{"Codex", "Codex", "codex", {}, {}, {}, {}};
        c.detect = [folder] { return path_exists(folder); };
        c.register_bridge = [file](const fs::path& bridge) { return register_toml_client(file, bridge); };
        c.unregister = [file] { return remove_toml_entry(file); };
        c.is_registered = [file] { return toml_entry_present(file); };
        t.push_back(std::move(c));
    }
    t.push_back(json_client("Gemini CLI", "Gemini CLI", "gemini-cli", home / ".gemini" / "settings.json"));
    {
        KnownClient c = json_client("VS Code", "VS Code", "vscode", config / "Code" / "User" / "mcp.json", "servers");
        t.push_back(std::move(c));
    }
    t.push_back(json_client("LM Studio", "LM Studio", "lm-studio", home / ".lmstudio" / "mcp.json"));
    t.push_back(json_client("Devin Local", "Devin", "devin", config / "devin" / "mcp_config.json"));
    {
        const fs::path folder = home / ".lovable";
        const fs::path desktop = config / "lovable-desktop";
        const fs::path file = folder / "mcp.json";
        KnownClient c{"Lovable", "Lovable", "lovable", {}, {}, {}, {}};
        c.detect = [folder, desktop] { return path_exists(folder) || path_exists(desktop); };
        c.register_bridge = [folder, desktop, file](const fs::path& bridge) {
            return register_lovable(folder, desktop, folder, file, bridge);
        };
        c.unregister = [file] { return remove_json_entry(file, "mcpServers"); };
        c.is_registered = [file] { return json_entry_present(file, "mcpServers"); };
        t.push_back(std::move(c));
    }
    return t;
}

std::vector<ClientStatus> detected_clients(const std::vector<KnownClient>& table) {
    std::vector<ClientStatus> out;
    for (const auto& row : table) {
        if (!row.detect()) continue;
        const bool registered = row.is_registered();
        auto same = std::find_if(out.begin(), out.end(), [&](const ClientStatus& s) { return s.id == row.id; });
        if (same == out.end())
            out.push_back({row.id, row.display, registered});
        else
            same->registered = same->registered || registered;
    }
    return out;
}

nlohmann::json clients_reply(const std::vector<ClientStatus>& clients, bool enabled) {
    api::McpClientsReply reply{.enabled = enabled};
    for (const auto& c : clients) reply.clients.push_back({.display = c.display, .id = c.id, .registered = c.registered});
    return api::record_to_json(reply);
}

}  // namespace tarnwick::registration
