// What a streaming generation shows the page: one event per visible effect
// (answer text, the thinking indicator, tool calls starting and ending, and
// the one final event: done, cancelled or error), each written as one
// compact JSON object with "type" first and the fields in the order below,
// and sent on the command's channel. Every streaming feature uses this
// format, so the page has a single reader for all of them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/result.h"
#include "gui/commands/channel.h"

namespace tarnwick::gui::chat {

namespace stream_event {
struct Token {
    std::string text;
};
struct Thinking {};
// The model has not begun its answer for a while: the sentence says whom
// the chat is waiting for (the page shows it with the typing dots).
struct Waiting {
    std::string text;
};
struct ToolStart {
    std::string id;
    std::string name;
    std::string arguments;  // the JSON text the model wrote, sent as a string
};
struct ToolEnd {
    std::string id;
    std::string name;
    bool ok = false;
};
struct Done {
    std::uint32_t output_tokens = 0;
};
struct Cancelled {};
struct Error {
    std::string message;
};
}  // namespace stream_event

using ChatStreamEvent = std::variant<stream_event::Token, stream_event::Thinking, stream_event::ToolStart,
                                     stream_event::ToolEnd, stream_event::Done, stream_event::Cancelled,
                                     stream_event::Error, stream_event::Waiting>;

// {"type":"token","text":...}, {"type":"done","output_tokens":n}, ...
std::string chat_stream_event_json(const ChatStreamEvent& event);

// Writes the event and sends it on the channel; the result says whether it
// could be handed over (callers carry on either way).
Result<void> serialize_chat_stream_event(Channel& channel, const ChatStreamEvent& event);

}  // namespace tarnwick::gui::chat
