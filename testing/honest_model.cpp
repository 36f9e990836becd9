#include "testing/honest_model.h"

#include <array>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {
namespace {

// The headings under which a rewrite turn puts the text to rewrite.
constexpr std::array<std::string_view, 6> kTargetHeadings = {
    "## Text the user typed in the field", "## Text the user typed into the email body", "## Highlighted slice",
    "## Current paragraph", "## Current draft in the field", "## Highlighted text"};

// What may follow the target text in the turn.
constexpr std::array<std::string_view, 4> kAfterTarget = {"\n\n## Current local time", "\n\nStart with KEEP",
                                                          "\n\nThe draft holds a /g line", "\n\n## Edit instruction"};

constexpr std::string_view kMarkerAsk = "Start your output with one marker";

}  // namespace

std::optional<std::string> marked_rewrite_text(std::string_view turn) {
    std::size_t heading = std::string_view::npos;
    for (auto h : kTargetHeadings) {
        for (std::size_t at = turn.find(h); at != std::string_view::npos; at = turn.find(h, at + 1))
            if ((at == 0 || turn[at - 1] == '\n') && (heading == std::string_view::npos || at > heading)) heading = at;
    }
    if (heading == std::string_view::npos) return std::nullopt;
    std::size_t start = turn.find('\n', heading);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
    // The marker instructions stand between the heading and the text, and
    // end with an empty line.
    if (turn.substr(start).starts_with(kMarkerAsk)) {
        const auto blank = turn.find("\n\n", start);
        if (blank == std::string_view::npos) return std::nullopt;
        start = blank + 2;
    }
    std::size_t end = turn.size();
    for (auto a : kAfterTarget)
        if (auto at = turn.find(a, start); at != std::string_view::npos && at < end) end = at;
    return std::string(turn.substr(start, end - start));
}

std::string honest_rewrite_of(std::string_view marked) {
    std::string out(marked);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::string> honest_rewrite_answer(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    for (const auto& m : body["messages"]) {
        if (!m.is_object() || m.value("role", std::string()) != "user" || !m.contains("content") ||
            !m["content"].is_string())
            continue;
        const std::string turn = m["content"].get<std::string>();
        auto marked = marked_rewrite_text(turn);
        if (!marked) return std::nullopt;
        std::string answer = honest_rewrite_of(*marked);
        if (turn.find(kMarkerAsk) != std::string::npos) answer = "REWRITE\n" + answer;
        return answer;
    }
    return std::nullopt;
}

}  // namespace tarnwick::testing
