// One streamed model request as a chat feature consumes it: the model's
// answer as items (text, a tool call, the output-token count, a failure)
// followed by the end, read by a thread of its own so that the waiting task
// can watch its cancel handle at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/workers.h"
#include "core/llm/provider.h"
#include "core/llm/types.h"
#include "gui/chat/cancel.h"

namespace tarnwick::gui::chat {

namespace model_event {
struct Text {
    std::string text;
};
struct ToolCall {
    llm::ToolCall call;
};
struct Usage {
    std::uint32_t output_tokens = 0;
};
struct Error {
    std::string message;
};
struct End {};
}  // namespace model_event

using ChatModelEvent =
    std::variant<model_event::Text, model_event::ToolCall, model_event::Usage, model_event::Error, model_event::End>;

class ModelStream {
public:
    // Sends the request on a reading thread of `workers`; each item is
    // queued and `wakeup` woken. Nothing follows an Error or the End. When
    // `workers` are stopping, the stream ends at once with an Error.
    ModelStream(Workers& workers, const llm::LlmProvider& provider, llm::ChatRequest request,
                std::shared_ptr<Wakeup> wakeup);
    // Abandons the request: the reader stops at its next item, and a request
    // waiting on a quiet server is cut within about a second.
    ~ModelStream();
    ModelStream(const ModelStream&) = delete;
    ModelStream& operator=(const ModelStream&) = delete;

    // Whether an item waits. Called under the wakeup's lock (see CancelWatch).
    bool ready() const;
    // The next item, if one waits.
    std::optional<ChatModelEvent> take();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::gui::chat
