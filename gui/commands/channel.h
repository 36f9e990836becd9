// A page's streaming channel. A command that streams takes one among its
// arguments (the page sends "__CHANNEL__:<id>") and sends JSON messages on
// it while it runs. Each message travels as {"index": n, "message": ...}
// with a running index, and closing the channel sends {"end": n}, the number
// of messages sent; the page hands the messages to its handler strictly in
// index order and releases the channel once the end is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Channel {
public:
    // A channel into the page of `window_label`; `host` delivers (null: no
    // page, every send fails).
    Channel(HostServices* host, std::string window_label, std::uint64_t id);
    ~Channel();
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::uint64_t id() const;
    const std::string& window_label() const;

    // Sends one message given as JSON text, which is passed on as it stands
    // (the caller keeps its member order). Fails when there is no page to
    // deliver to or the channel is closed; a page that went away meanwhile
    // simply never sees the message.
    Result<void> send_text(std::string json_text);
    Result<void> send(const nlohmann::json& message);
    // Tells the page the stream is over. Done by the destructor too; later
    // sends fail.
    void close();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// "__CHANNEL__:<id>" -> id; nothing for any other text.
std::optional<std::uint64_t> parse_channel_handle(std::string_view text);

}  // namespace tarnwick::gui
