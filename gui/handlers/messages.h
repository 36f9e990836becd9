// In-app messages: short texts (with an optional call to action and tags)
// pushed to the pages as "tarnwick:message"; the page decides where to show
// them. Nothing is kept after the send.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/commands/command.h"

namespace tarnwick::gui::messages {

struct MessageCta {
    std::string label;
    std::optional<std::string> tutorial, page, action;  // action: "install_update"
};

struct MessageTags {
    std::optional<std::string> feature_slug, tour_step;
    std::optional<std::int64_t> tour_day;
};

// The payload {id, text, source, createdAt, cta?, tags?}; nothing for a
// blank text or when no random id can be made.
std::optional<nlohmann::ordered_json> build_message(const std::string& text, const std::optional<std::string>& source,
                                                    const std::optional<MessageCta>& cta,
                                                    const std::optional<MessageTags>& tags);

// Builds and emits the message to every window.
void emit_message(HostServices* host, const std::string& text, const std::optional<std::string>& source,
                  const std::optional<MessageCta>& cta = std::nullopt,
                  const std::optional<MessageTags>& tags = std::nullopt);

// A notice function for the supervisor and the health loop (source "health").
std::function<void(const std::string&)> health_notifier(HostServices* host);

}  // namespace tarnwick::gui::messages
