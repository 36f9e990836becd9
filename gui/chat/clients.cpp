#include "gui/chat/clients.h"

#include "core/settings/config.h"
#include "gui/client/daemon_error.h"

namespace tarnwick::gui::chat {

ChatClientKey chat_client_key(const config::Config& cfg, const std::string& credential) {
    return {cfg.llm_provider, cfg.llm_base_url, credential, cfg.mcp_port, cfg.byok_extras};
}

client::ClientResult<client::McpClient> ChatClientCache::daemon(std::uint16_t configured) const {
    return daemons_->for_port(configured);
}

Result<ChatClients> ChatClientCache::build_chat_client(const config::Config& cfg, const std::string& credential) {
    ChatClientKey key = chat_client_key(cfg, credential);
    // The port called, so that a move of the daemon builds a new pair.
    key.mcp_port = daemons_->port()->effective(cfg.mcp_port);
    MutexLock l(m_);
    if (entry_ && entry_->first == key) return entry_->second;
    auto model = TW_TRY(llm::llm_provider_from_config(credential, cfg));
    auto daemon = TW_TRY(client::to_result(this->daemon(cfg.mcp_port)));
    entry_.emplace(std::move(key), ChatClients{std::move(model), std::move(daemon)});
    return entry_->second;
}

}  // namespace tarnwick::gui::chat
