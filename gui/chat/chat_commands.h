// The chat's smaller commands: a short title for a thread, warming the
// model connection before the first message, folding a thread into the
// recent activity now, the memory view's reads and deletes, and moving the
// chat surface between its states.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "gui/chat/clients.h"
#include "gui/chat/ui_message.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::chat {

// The transcript the title is asked for: up to six non-blank messages,
// "User: ..." or "Tarnwick: ...", each cut at 600 bytes with a marker.
std::string title_transcript(const std::vector<UiMessage>& messages);
std::string title_prompt(const std::string& transcript);
// The model's reply cleaned into a title of at most 30 characters ("" when
// nothing is left).
std::string clean_title(std::string_view reply);

// `chat_title_thread` {messages}: the title, or the failure's text.
// `model_blocked` (may be null) says why no model may be asked now.
Result<std::string> title_thread(const std::vector<UiMessage>& messages, ChatClientCache& clients,
                                 const std::function<std::optional<std::string>()>& model_blocked = {});

// The time of the last prewarm, in whole seconds since the epoch.
struct PrewarmState {
    std::atomic<std::int64_t> last{0};
};
// `chat_prewarm`: at most once a minute, builds the chat clients (left in
// the cache), renews a gateway session close to expiry and opens the
// connection to the model endpoint. Never fails. True when it ran.
bool prewarm(PrewarmState& state, ChatClientCache& clients, const Clock& clock);

// The memory view's editors each command accepts.
Result<nlohmann::json> personalization_read(const ChatClientCache& clients, const std::string& kind,
                                            const std::optional<std::string>& slug, std::uint16_t port);
Result<nlohmann::json> personalization_delete(const ChatClientCache& clients, const std::string& kind,
                                              const nlohmann::json& body, std::uint16_t port);

struct ChatCommandDeps {
    std::shared_ptr<ChatClientCache> clients;
    std::shared_ptr<PrewarmState> prewarm = std::make_shared<PrewarmState>();
    const Clock* clock = &system_clock();
    // Why no model may be asked now; nothing when one may.
    std::function<std::optional<std::string>()> model_blocked;
    // Moves the chat surface to a state ("peek", "hidden", "preview",
    // "expanded"); the failure text for a state it does not know. Null: the
    // surface commands are not registered here.
    std::function<Result<void>(const std::string&)> apply_surface_state;
};

// `chat_title_thread`, `chat_prewarm`, `chat_flush_recent`,
// `personalization_read`, `personalization_delete`, `companion_chat_rollup`,
// `companion_chat_rolldown`, `companion_chat_set_state`.
void register_chat_commands(CommandTable& table, ChatCommandDeps deps);

}  // namespace tarnwick::gui::chat
