// One answer of the companion: `chat_send` hands over the visible
// conversation and a page channel; the turn builds the system prompt (the
// user's identity, local date and stated rules), adds the ambient context
// to the latest user message, streams the model's answer to the page, runs
// the model's tool calls for up to 20 model calls, and records the
// exchange with the daemon. `chat_cancel` stops it at any moment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/workers.h"
#include "core/llm/types.h"
#include "gui/chat/ambient.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/chat/live_replies.h"
#include "gui/chat/tool_calls.h"
#include "gui/chat/ui_message.h"
#include "gui/commands/channel.h"
#include "gui/commands/command.h"

namespace date {
class time_zone;
}

namespace tarnwick::gui::chat {

inline constexpr std::uint32_t kMaxSteps = 20;
inline constexpr const char* kTooManySteps =
    "Tarnwick needed too many steps to finish that request. Try asking a narrower question or splitting it into "
    "parts.";

// A first answer slower than this is said on the page (see
// ChatDeps::slow_reply_after); a reply that starts sooner shows only the dots.
inline constexpr std::chrono::milliseconds kSlowReplyAfter{8000};

struct ChatDeps {
    std::shared_ptr<GenerationRegistry> generations;
    std::shared_ptr<LiveReplies> live;
    std::shared_ptr<ChatClientCache> clients;
    std::shared_ptr<ToolConfirmations> confirmations;
    std::shared_ptr<const LocalToolServices> local;
    // Owner of the model streams', the ambient context's and the tools'
    // threads.
    Workers* workers = nullptr;
    const Clock* clock = &system_clock();
    // The user's time zone; null means UTC.
    std::function<const date::time_zone*()> zone;
    // Why no model may be asked now (nobody signed in, no endpoint of the
    // user's own...), told to the user instead of an answer; nothing when
    // the chat may run. Null: the settings' model credential decides alone.
    std::function<std::optional<std::string>()> model_blocked;
    // Counts one chat turn in the program's usage counters.
    std::function<void()> count_chat;
    std::function<void(const std::string&, const nlohmann::json&)> capture;
    std::function<void()> play_reply_sound;
    std::function<client::ShortcutSettings()> shortcuts;
    // The links of the "what can you do" answer (demo video, about page).
    std::function<std::pair<std::string, std::string>()> links;
    std::chrono::milliseconds ambient_deadline = kAmbientDeadline;
    std::chrono::milliseconds confirm_patience = kConfirmPatience;
    // How long the model may keep the first answer of a turn back before the
    // page is told whom the chat is waiting for.
    std::chrono::milliseconds slow_reply_after = kSlowReplyAfter;
};

struct TurnRequest {
    std::vector<UiMessage> messages;
    std::optional<std::string> thread_id;
    std::optional<std::string> generation_id;
};

// The tools offered to the model: the catalogue, then get_recent_rewrite.
std::vector<llm::ToolSpec> chat_tools();

// The model conversation of a turn before its ambient context: the system
// prompt, then every message ("assistant" stays the assistant, any other
// role is the user), content only.
std::vector<llm::ChatMessage> conversation(const std::string& system_prompt, const std::vector<UiMessage>& messages);

// Runs one turn to its end (the events go to `channel`); fails only when
// the settings cannot be read or the clients cannot be built.
Result<void> run_turn(const TurnRequest& request, Channel& channel, std::shared_ptr<CancelHandle> cancel,
                      HostServices* host, const std::string& window_label, const ChatDeps& deps);

// `chat_send` {messages, threadId?, generationId?, channel}.
void register_chat_send(CommandTable& table, ChatDeps deps);

}  // namespace tarnwick::gui::chat
