// The two clients every model feature of the chat needs: the model client
// for the route chosen in the settings and the daemon client. Building them
// is not free (the model client's web client with its TLS set-up, the
// daemon client's token file), so the cache keeps the last pair and hands
// out copies (which share the underlying web clients) while the route
// settings stay the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "core/llm/provider.h"
#include "core/settings/config.h"
#include "gui/client/factory.h"
#include "gui/client/mcp_client.h"
#include "gui/settings/source.h"

namespace tarnwick::gui::chat {

struct ChatClients {
    llm::LlmProvider model;
    client::McpClient daemon;
};

// What a cached pair was built for, compared byte for byte.
struct ChatClientKey {
    std::string provider;
    std::string base_url;
    std::string credential;
    std::uint16_t mcp_port = 0;
    // An own endpoint's wire format and effort rules (byok.toml's `api`,
    // `reasoning_effort`...): an edit reaches the next chat.
    std::optional<byok::ByokExtras> byok;
    bool operator==(const ChatClientKey&) const = default;
};

ChatClientKey chat_client_key(const config::Config& cfg, const std::string& credential);

class ChatClientCache {
public:
    // `daemons`: the program's daemon clients; `settings`: its settings.
    ChatClientCache(std::shared_ptr<const client::DaemonClients> daemons, settings::SettingsRead settings)
        : daemons_(std::move(daemons)), settings_(std::move(settings)) {}

    // The settings every chat feature reads.
    Result<config::Config> settings() const { return settings_(); }

    // The cached pair when its key matches, else a new pair (which then
    // replaces the cached one). A failed build leaves the cache as it was.
    // The whole build happens under the lock, so two features starting at
    // once build one pair.
    Result<ChatClients> build_chat_client(const config::Config& cfg, const std::string& credential);
    // A daemon client for the configured port, or where the daemon moved.
    client::ClientResult<client::McpClient> daemon(std::uint16_t configured) const;

private:
    std::shared_ptr<const client::DaemonClients> daemons_;
    settings::SettingsRead settings_;
    Mutex m_;
    std::optional<std::pair<ChatClientKey, ChatClients>> entry_ GUARDED_BY(m_);
};

}  // namespace tarnwick::gui::chat
