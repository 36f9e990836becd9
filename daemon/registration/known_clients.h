// The desktop AI clients that take MCP servers from a configuration file in
// the user's folders, where each keeps that file, and how the bridge's entry
// is written, removed and found there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/registration/json_entries.h"

namespace tarnwick::registration {

struct KnownClient {
    std::string label;    // unique row name; keys the marker and the log lines
    std::string display;  // product name shown to the user
    std::string id;       // stable product identifier
    std::function<bool()> detect;
    std::function<Result<RegisterOutcome>(const std::filesystem::path& bridge)> register_bridge;
    std::function<Result<bool>()> unregister;
    std::function<bool()> is_registered;
};

struct ClientStatus {
    std::string id;
    std::string display;
    bool registered = false;
    bool operator==(const ClientStatus&) const = default;
};

// The base folders every client path is built from, all from the known
// folders (which the environment can redirect).
struct ClientFolders {
    std::filesystem::path home;     // profile folder; "." when it cannot be had
    // Where desktop programs keep their settings ($XDG_CONFIG_HOME, else
    // HOME/.config): VS Code and its extensions under Code/User, Claude
    // Desktop under Claude, Devin under devin.
    std::filesystem::path config;
};

ClientFolders client_folders();

// The table in its fixed order.
std::vector<KnownClient> known_clients(const ClientFolders& folders);

// Installed clients, one row per product (`id`), registered when any of its
// rows holds the entry.
std::vector<ClientStatus> detected_clients(const std::vector<KnownClient>& table);

// {"clients": [{"display","id","registered"}...], "enabled": ...}.
nlohmann::json clients_reply(const std::vector<ClientStatus>& clients, bool enabled);

}  // namespace tarnwick::registration
