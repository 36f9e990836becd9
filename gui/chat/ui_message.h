// One message of the visible conversation as a page sends it (`chat_send`,
// `chat_title_thread`): its role ("assistant" for an earlier reply, anything
// else counts as the user), the text shown and what the model sees, and for
// the latest user message the text recorded in the memory instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnwick::gui::chat {

struct UiMessage {
    std::string role;
    std::string content;
    std::optional<std::string> remember;  // null and absent both mean none
    bool operator==(const UiMessage&) const = default;
};

// Object form {role, content, remember?} (other keys ignored) or array form
// [role, content, remember?]. The failure text says what is wrong.
Result<UiMessage> decode_ui_message(const nlohmann::json& value);
Result<std::vector<UiMessage>> decode_ui_messages(const nlohmann::json& value);

}  // namespace tarnwick::gui::chat
