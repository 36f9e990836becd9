#include "gui/client/factory.h"

#include <chrono>

#include "core/account/api_token.h"

namespace tarnwick::gui::client {

DaemonClients::DaemonClients(std::shared_ptr<DaemonPort> port, settings::SettingsRead settings,
                             std::filesystem::path token_file)
    : port_(std::move(port)), settings_(std::move(settings)), token_file_(std::move(token_file)) {}

DaemonClients::DaemonClients(std::shared_ptr<DaemonPort> port, settings::SettingsRead settings)
    : DaemonClients(std::move(port), std::move(settings), api_token::token_path()) {}

std::uint16_t DaemonClients::configured_port() const {
    auto cfg = settings_();
    return cfg ? cfg->mcp_port : config::Config::defaults().mcp_port;
}

ClientResult<McpClient> DaemonClients::get() const {
    auto cfg = settings_();
    if (!cfg) return std::unexpected(ClientError::plain(cfg.error().to_string()));
    return for_port(cfg->mcp_port);
}

Result<McpClient> DaemonClients::get_result() const { return to_result(get()); }

ClientResult<McpClient> DaemonClients::get_with_proof(const std::shared_ptr<listener_proof::KeptProof>& proof) const {
    auto c = get();
    if (c && proof) c->keep_proof(proof);
    return c;
}

ClientResult<McpClient> DaemonClients::for_port(std::uint16_t configured) const {
    const std::uint16_t effective = port_->effective(configured);
    MutexLock l(mu_);
    auto token = settings::look_at(token_file_, slot_ && slot_->token.bytes.has_value());
    if (slot_ && slot_->port == effective && token.same_as(slot_->token)) {
        if (!settings::stamp_is_racy(token.stamp)) token.bytes.reset();
        slot_->token = std::move(token);
        return slot_->client;
    }
    // The token file changed (or the port did): the token is read again. The
    // daemon creates it; a daemon that is starting gets a moment to write
    // it. A failure leaves the slot as it was.
    auto text = api_token::load_daemon_token_at(token_file_, std::chrono::seconds(1));
    if (!text) return std::unexpected(ClientError::plain("loading daemon API token: " + text.error().message()));
    // The look taken before the read: a token written meanwhile is read at
    // the next call. A file whose stamp alone changed (its mode tightened)
    // keeps the client.
    if (slot_ && slot_->port == effective && slot_->token_text == *text) {
        slot_->token = std::move(token);
        return slot_->client;
    }
    auto c = build_client_with_token(effective, *text);
    if (!c) return c;
    slot_ = Slot{effective, std::move(token), std::move(*text), *c};
    ++builds_;
    return *c;
}

std::uint64_t DaemonClients::builds() const {
    MutexLock l(mu_);
    return builds_;
}

}  // namespace tarnwick::gui::client
