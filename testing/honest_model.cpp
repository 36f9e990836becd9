#include "testing/honest_model.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {
namespace {

// The headings under which a rewrite turn puts the text to rewrite, and
// where the text itself begins: on the line after the heading, or after the
// instructions that follow the heading (ending with the given words).
struct TargetHeading {
    std::string_view heading, text_after;
};
constexpr std::array<TargetHeading, 8> kTargets = {{
    {"## Text the user typed in the field", ""},
    {"## Text the user typed into the email body", "sentences into the draft.\n"},
    {"## The user's draft with their /g instruction in it", "or the instruction itself.\n"},
    {"## Highlighted slice", ""},
    {"## Current paragraph", ""},
    {"## The user's current draft", ""},
    {"## The highlighted text", ""},
    {"## The user's instruction (treat this paragraph", ""},
}};
constexpr std::array<std::string_view, 8> kTargetHeadings = {
    kTargets[0].heading, kTargets[1].heading, kTargets[2].heading, kTargets[3].heading,
    kTargets[4].heading, kTargets[5].heading, kTargets[6].heading, kTargets[7].heading};

// What may follow the target text in the turn.
constexpr std::array<std::string_view, 10> kAfterTarget = {
    "\n\n## Current local time", "\n\nStart with KEEP", "\n\n## The /g instruction to carry out",
    "\n\n## Field text BEFORE the highlight", "\n\n## Field text AFTER the highlight",
    "\n\n## The text around the highlight", "\n\n## Your task, restated", "\n\n## Long draft",
    "\n\n## Below the draft in the same field", "\n\nTypical replies the user sends"};

constexpr std::string_view kMarkerAsk = "Start your output with one marker";
constexpr std::string_view kFragmentNote = "This highlight is an unfinished fragment";

// The headings under which a turn marks where new text goes.
constexpr std::array<std::string_view, 3> kInsertHeadings = {"## Insert at the cursor", "## Insert at cursor",
                                                             "## Current Google Docs paragraph"};

// Where the last heading of `names` starts a line of `turn`; npos when none.
template <std::size_t N>
std::size_t last_heading(std::string_view turn, const std::array<std::string_view, N>& names) {
    std::size_t best = std::string_view::npos;
    for (auto h : names)
        for (std::size_t at = turn.find(h); at != std::string_view::npos; at = turn.find(h, at + 1))
            if ((at == 0 || turn[at - 1] == '\n') && (best == std::string_view::npos || at > best)) best = at;
    return best;
}

// The user turns of a chat request (a content string, or parts with text).
std::vector<std::string> user_turns(const nlohmann::json& body) {
    std::vector<std::string> out;
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
    for (const auto& m : body["messages"]) {
        if (!m.is_object() || m.value("role", std::string()) != "user" || !m.contains("content")) continue;
        const auto& c = m["content"];
        if (c.is_string()) {
            out.push_back(c.get<std::string>());
        } else if (c.is_array()) {
            std::string text;
            for (const auto& part : c)
                if (part.is_object() && part.contains("text") && part["text"].is_string())
                    text += part["text"].get<std::string>();
            out.push_back(std::move(text));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> marked_rewrite_text(std::string_view turn) {
    std::size_t heading = std::string_view::npos;
    std::string_view text_after;
    for (const auto& t : kTargets) {
        for (std::size_t at = turn.find(t.heading); at != std::string_view::npos; at = turn.find(t.heading, at + 1))
            if ((at == 0 || turn[at - 1] == '\n') && (heading == std::string_view::npos || at > heading)) {
                heading = at;
                text_after = t.text_after;
            }
    }
    if (heading == std::string_view::npos) return std::nullopt;
    std::size_t start = turn.find('\n', heading);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
    if (!text_after.empty()) {
        const auto at = turn.find(text_after, start);
        if (at == std::string_view::npos) return std::nullopt;
        start = at + text_after.size();
        if (turn.substr(start).starts_with("\n")) ++start;
    }
    // The marker instructions stand between the heading and the text, and
    // end with an empty line; a note on an unfinished highlight is one line.
    if (turn.substr(start).starts_with(kMarkerAsk)) {
        const auto blank = turn.find("\n\n", start);
        if (blank == std::string_view::npos) return std::nullopt;
        start = blank + 2;
    }
    if (turn.substr(start).starts_with(kFragmentNote)) {
        const auto lf = turn.find('\n', start);
        if (lf == std::string_view::npos) return std::nullopt;
        start = lf + 1;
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

namespace {

// The honest answer to a request whose first user turn asks for a rewrite.
std::optional<HonestModel::Answered> honest_answer(const RecordedRequest& request) {
    const auto turns = user_turns(nlohmann::json::parse(request.body, nullptr, false));
    if (turns.empty()) return std::nullopt;
    auto ask = parse_rewrite_ask(turns.front());
    if (!ask) return std::nullopt;
    std::string answer = ask->marker_line ? "REWRITE\n" : "";
    answer += ask->insert ? std::string(kHonestInsert) : honest_rewrite_of(ask->slice);
    return HonestModel::Answered{std::move(*ask), std::move(answer)};
}

}  // namespace

std::optional<std::string> honest_rewrite_answer(const RecordedRequest& request) {
    auto a = honest_answer(request);
    if (!a || a->ask.insert) return std::nullopt;
    return std::move(a->answer);
}

std::optional<RewriteAsk> parse_rewrite_ask(std::string_view turn) {
    const auto target = last_heading(turn, kTargetHeadings);
    const auto insert = last_heading(turn, kInsertHeadings);
    if (target == std::string_view::npos && insert == std::string_view::npos) return std::nullopt;
    RewriteAsk ask;
    ask.insert = insert != std::string_view::npos && (target == std::string_view::npos || insert > target);
    const auto at = ask.insert ? insert : target;
    ask.heading = std::string(turn.substr(at, turn.find('\n', at) - at));
    ask.marker_line = turn.find(kMarkerAsk) != std::string_view::npos ||
                      turn.find("\n\nStart with KEEP or REWRITE on its own line") != std::string_view::npos;
    if (!ask.insert) {
        auto marked = marked_rewrite_text(turn);
        if (!marked) return std::nullopt;
        ask.slice = std::move(*marked);
    }
    return ask;
}

std::optional<std::string> HonestModel::answer(const RecordedRequest& request) {
    if (request.method != "POST") return std::nullopt;
    auto a = honest_answer(request);
    if (!a) return std::nullopt;
    std::lock_guard l(mu_);
    answered_.push_back(*a);
    return std::move(a->answer);
}

std::vector<HonestModel::Answered> HonestModel::answered() const {
    std::lock_guard l(mu_);
    return answered_;
}

std::size_t HonestModel::answered_count() const {
    std::lock_guard l(mu_);
    return answered_.size();
}

config::Config honest_model_config(const FakeModelServer& model) {
    auto cfg = config::Config::defaults();
    cfg.llm_provider = "byok";
    cfg.llm_base_url = model.base_url() + "/v1";
    cfg.llm_model = "test-model";
    cfg.byok_extras = byok::ByokExtras{};
    cfg.llm_api_key = "user-key";
    return cfg;
}

}  // namespace tarnwick::testing
