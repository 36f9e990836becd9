#include "testing/honest_model.h"

#include <array>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

namespace {

// The headings under which an opening turn shows the text to rewrite, and
// the ones under which it marks where new text goes.
constexpr std::array<std::string_view, 7> kTargetHeadings{
    "## Highlighted slice", "## Current paragraph", "## Text the user typed in the field",
    "## The user's /g instruction", "## The user's instruction", "## Highlighted text", "## Current draft in the field"};
constexpr std::array<std::string_view, 2> kInsertHeadings{"## Insert at the cursor", "## Insert at cursor"};

constexpr std::string_view kMarkerRules = "The text above is what the user typed. Start your output with one marker line";
constexpr std::string_view kMarkerRuleLast = "- REWRITE ";
constexpr std::string_view kTarnwickLineNote = "\n\nThe draft holds a /g line:";

// The texts of the user turns of a request, in every wire format the fake
// model speaks (a content string, or parts with a text).
std::vector<std::string> user_turns(const nlohmann::json& body) {
    std::vector<std::string> out;
    for (const char* list : {"messages", "input"}) {
        auto it = body.find(list);
        if (it == body.end() || !it->is_array()) continue;
        for (const auto& m : *it) {
            if (!m.is_object() || m.value("role", std::string()) != "user") continue;
            const auto& c = m.contains("content") ? m["content"] : nlohmann::json();
            if (c.is_string()) out.push_back(c.get<std::string>());
            else if (c.is_array()) {
                std::string text;
                for (const auto& part : c)
                    if (part.is_object() && part.contains("text") && part["text"].is_string())
                        text += part["text"].get<std::string>();
                out.push_back(text);
            }
        }
    }
    return out;
}

// Where the last heading line of `names` starts in `turn` (at its start or
// after a line break); npos when none.
std::size_t last_heading(std::string_view turn, const auto& names, std::string_view* which) {
    std::size_t best = std::string_view::npos;
    for (std::string_view name : names) {
        for (std::size_t at = turn.rfind(name); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : turn.rfind(name, at - 1)) {
            if (at != 0 && turn[at - 1] != '\n') continue;
            if (best == std::string_view::npos || at > best) {
                best = at;
                *which = name;
            }
            break;
        }
    }
    return best;
}

void cut_at(std::string& s, std::string_view what) {
    if (auto at = s.rfind(what); at != std::string::npos) s.resize(at);
}

}  // namespace

std::optional<RewriteAsk> parse_rewrite_ask(std::string_view turn) {
    std::string_view target_name, insert_name;
    const auto target = last_heading(turn, kTargetHeadings, &target_name);
    const auto insert = last_heading(turn, kInsertHeadings, &insert_name);
    if (target == std::string_view::npos && insert == std::string_view::npos) return std::nullopt;
    const bool is_insert = insert != std::string_view::npos && (target == std::string_view::npos || insert > target);
    const auto at = is_insert ? insert : target;
    const auto line_end = turn.find('\n', at);
    RewriteAsk ask;
    ask.heading = std::string(turn.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at));
    ask.insert = is_insert;
    std::string rest = line_end == std::string_view::npos ? std::string() : std::string(turn.substr(line_end + 1));
    // The marker-line rules stand between the heading and the text.
    if (rest.starts_with(kMarkerRules)) {
        ask.marker_line = true;
        const auto last = rest.find("\n" + std::string(kMarkerRuleLast));
        const auto end = last == std::string::npos ? std::string::npos : rest.find('\n', last + 1);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    // What follows the text: the local time, a length hint, the /g note, or
    // (in an edit) the instruction.
    cut_at(rest, "\n\n## Current local time\n");
    cut_at(rest, "\n\n## Edit instruction");
    cut_at(rest, "\n\nTypical replies the user sends");
    if (auto note = rest.rfind(kTarnwickLineNote); note != std::string::npos) {
        ask.marker_line = true;
        rest.resize(note);
    }
    if (!ask.insert) ask.slice = std::move(rest);
    return ask;
}

std::string honest_rewrite(std::string_view slice) {
    std::string out(slice);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::string> HonestModel::answer(const RecordedRequest& request) {
    if (request.method != "POST") return std::nullopt;
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    // The opening turn is the first user turn (later ones are earlier
    // attempts' follow-ups).
    for (const auto& turn : user_turns(body)) {
        auto ask = parse_rewrite_ask(turn);
        if (!ask) continue;
        std::string answer = ask->marker_line ? "REWRITE\n" : "";
        answer += ask->insert ? std::string(kHonestInsert) : honest_rewrite(ask->slice);
        std::lock_guard l(mu_);
        answered_.push_back({*ask, answer});
        return answer;
    }
    return std::nullopt;
}

std::vector<HonestModel::Answered> HonestModel::answered() const {
    std::lock_guard l(mu_);
    return answered_;
}

std::size_t HonestModel::answered_count() const {
    std::lock_guard l(mu_);
    return answered_.size();
}

}  // namespace tarnwick::testing
