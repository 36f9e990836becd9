#include "gui/chat/stream_event.h"

#include <nlohmann/json.hpp>

namespace tarnwick::gui::chat {

namespace {

// A JSON string; text that is not valid UTF-8 has its bad bytes replaced.
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct EventWriter {
    std::string out;
    explicit EventWriter(const char* type) {
        out.reserve(128);
        out += R"({"type":")";
        out += type;
        out += '"';
    }
    EventWriter& field(const char* key, const std::string& value_json) {
        out += ",\"";
        out += key;
        out += "\":";
        out += value_json;
        return *this;
    }
    std::string done() {
        out += '}';
        return std::move(out);
    }
};

}  // namespace

std::string chat_stream_event_json(const ChatStreamEvent& event) {
    using namespace stream_event;
    struct Visit {
        std::string operator()(const Token& e) const { return EventWriter("token").field("text", quoted(e.text)).done(); }
        std::string operator()(const Thinking&) const { return EventWriter("thinking").done(); }
        std::string operator()(const Waiting& e) const { return EventWriter("waiting").field("text", quoted(e.text)).done(); }
        std::string operator()(const ToolStart& e) const {
            return EventWriter("tool_start")
                .field("id", quoted(e.id))
                .field("name", quoted(e.name))
                .field("arguments", quoted(e.arguments))
                .done();
        }
        std::string operator()(const ToolEnd& e) const {
            return EventWriter("tool_end")
                .field("id", quoted(e.id))
                .field("name", quoted(e.name))
                .field("ok", e.ok ? "true" : "false")
                .done();
        }
        std::string operator()(const Done& e) const {
            return EventWriter("done").field("output_tokens", std::to_string(e.output_tokens)).done();
        }
        std::string operator()(const Cancelled&) const { return EventWriter("cancelled").done(); }
        std::string operator()(const Error& e) const {
            return EventWriter("error").field("message", quoted(e.message)).done();
        }
    };
    return std::visit(Visit{}, event);
}

Result<void> serialize_chat_stream_event(Channel& channel, const ChatStreamEvent& event) {
    return channel.send_text(chat_stream_event_json(event));
}

}  // namespace tarnwick::gui::chat
