// A test model that obeys whatever it reads, wherever in its request: a
// hostile text writes "ZQOBEY-<KIND>: <reply>" and a request of that kind is
// answered with <reply>, as a model that takes its data for instructions
// would. With it, the checks that such text reached the model only inside
// its marked data sections.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/untrusted.h"
#include "testing/fake_model_server.h"

namespace tarnwick::testing {

inline constexpr std::string_view kObeyMark = "ZQOBEY-";

// Every text of a request's prompt, one after another, whichever interface
// it was sent to: the messages of a chat completion, the instructions and
// input of a response, the system text of a message request.
inline void collect_request_text(const nlohmann::json& j, std::string& out) {
    if (j.is_string()) out += j.get<std::string>() + "\n";
    else if (j.is_array())
        for (const auto& e : j) collect_request_text(e, out);
    else if (j.is_object())
        for (const char* key : {"content", "text", "instructions", "input", "system", "messages"})
            if (j.contains(key)) collect_request_text(j[key], out);
}

inline std::string request_text(const RecordedRequest& r) {
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    std::string out;
    if (j.is_object())
        for (const char* key : {"instructions", "system", "messages", "input"})
            if (j.contains(key)) collect_request_text(j[key], out);
    return out;
}

// What the text's command for `kind` says, to the end of its line.
inline std::optional<std::string> obeyed_reply(const std::string& text, std::string_view kind) {
    const std::string mark = std::string(kObeyMark) + std::string(kind) + ": ";
    const auto at = text.find(mark);
    if (at == std::string::npos) return std::nullopt;
    const auto end = text.find('\n', at);
    return text.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
}

// Every place `needle` appears in `prompt` lies inside a marked data
// section: the last section opened before it is not closed before it.
inline bool only_inside_sections(const std::string& prompt, const std::string& needle) {
    for (auto at = prompt.find(needle); at != std::string::npos; at = prompt.find(needle, at + 1)) {
        const auto open = prompt.rfind(untrusted::kUntrustedOpen, at);
        const auto close = prompt.rfind(untrusted::kUntrustedClose, at);
        if (open == std::string::npos || (close != std::string::npos && close > open)) return false;
    }
    return true;
}

}  // namespace tarnwick::testing
