#include "gui/commands/channel.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace tarnwick::gui {

struct Channel::State {
    HostServices* host;
    std::string label;
    std::uint64_t id;
    Mutex m;  // keeps the index and the hand-over to the host in one order
    std::uint64_t next GUARDED_BY(m) = 0;
    bool closed GUARDED_BY(m) = false;
};

Channel::Channel(HostServices* host, std::string window_label, std::uint64_t id)
    : s_(std::make_unique<State>(host, std::move(window_label), id)) {}

Channel::~Channel() { close(); }
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&& o) noexcept {
    if (this != &o) {
        close();
        s_ = std::move(o.s_);
    }
    return *this;
}

std::uint64_t Channel::id() const { return s_->id; }
const std::string& Channel::window_label() const { return s_->label; }

Result<void> Channel::send_text(std::string json_text) {
    if (!s_) return fail("channel moved away");
    MutexLock l(s_->m);
    if (s_->closed) return fail("channel closed");
    if (s_->host == nullptr) return fail("no page to deliver channel messages to");
    s_->host->channel_message(s_->label, s_->id, fmt::format(R"({{"index":{},"message":{}}})", s_->next, json_text));
    ++s_->next;
    return {};
}

Result<void> Channel::send(const nlohmann::json& message) {
    return send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Channel::close() {
    if (!s_) return;
    MutexLock l(s_->m);
    if (s_->closed) return;
    s_->closed = true;
    if (s_->host != nullptr) s_->host->channel_message(s_->label, s_->id, fmt::format(R"({{"end":{}}})", s_->next));
}

std::optional<std::uint64_t> parse_channel_handle(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    text.remove_prefix(kChannelPrefix.size());
    if (text.empty()) return std::nullopt;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace tarnwick::gui
