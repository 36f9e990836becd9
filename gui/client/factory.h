// The one place the desktop program gets its daemon clients from. It keeps
// one shared client per process: built for the effective port (the
// configured port of the settings, or where the supervisor moved the daemon)
// and the token of api-token, and built again only when either changes, so
// the token is read once per change rather than at every call and every
// caller shares one HTTP client and its kept-alive connections (where the
// daemon keeps one open). Copies handed out are cheap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/client/mcp_client.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::client {

class DaemonClients {
public:
    // `settings` gives the configured port; `token_file` is api-token.
    DaemonClients(std::shared_ptr<DaemonPort> port, settings::SettingsRead settings,
                  std::filesystem::path token_file);
    DaemonClients(std::shared_ptr<DaemonPort> port, settings::SettingsRead settings);

    // The shared client for the configured port; an unreadable settings file
    // or token is the error.
    ClientResult<McpClient> get() const;
    // The shared client for a configured port the caller already holds.
    ClientResult<McpClient> for_port(std::uint16_t configured) const;
    // The same as a plain result, for callers of the general error type.
    Result<McpClient> get_result() const;
    // The shared client for the calls of one feature that keep `proof`: its
    // requests trust the listener that proved to be the daemon while the
    // same socket listens, so a call costs one exchange instead of two.
    ClientResult<McpClient> get_with_proof(const std::shared_ptr<listener_proof::KeptProof>& proof) const;

    // The settings the configured port is read from, for the callers that
    // need more of them.
    Result<config::Config> settings() const { return settings_(); }
    const settings::SettingsRead& settings_reader() const { return settings_; }

    // Where the daemon listens (moved only by the supervisor).
    const std::shared_ptr<DaemonPort>& port() const { return port_; }
    // The configured port of the settings (the default one while they cannot
    // be read).
    std::uint16_t configured_port() const;
    // How many clients were built (once per port or token change).
    std::uint64_t builds() const;

private:
    std::shared_ptr<DaemonPort> port_;
    settings::SettingsRead settings_;
    std::filesystem::path token_file_;
    mutable Mutex mu_;
    struct Slot {
        std::uint16_t port = 0;
        settings::FileLook token;
        std::string token_text;  // never logged
        McpClient client;
    };
    mutable std::optional<Slot> slot_ GUARDED_BY(mu_);
    mutable std::uint64_t builds_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnwick::gui::client
