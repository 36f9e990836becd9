#include "core/llm/trace.h"

#include <algorithm>

#include "base/unicode.h"

namespace tarnwick::llm::trace {

std::pair<std::vector<TraceMessage>, std::uint64_t> cap_messages(std::vector<TraceMessage> messages) {
    constexpr std::size_t kCap = 60'000;
    std::size_t sum = 0;
    for (const auto& m : messages) sum += text::char_count(m.content);
    if (sum <= kCap) return {std::move(messages), 0};
    const std::size_t limit = messages.size() > 6 ? messages.size() - 6 : 0;
    std::uint64_t removed = 0;
    while (removed < limit) {
        sum -= text::char_count(messages[2].content);
        messages.erase(messages.begin() + 2);
        ++removed;
        if (sum <= kCap) return {std::move(messages), removed};
    }
    if (!messages.empty()) {
        const std::size_t each = kCap / messages.size();
        const std::size_t cut = std::max<std::size_t>(200, each > 48 ? each - 48 : 0);
        for (auto& m : messages) m.content = diag::truncate_chars(m.content, cut);
    }
    return {std::move(messages), removed};
}

TraceGuard begin_complete(std::string_view label, std::string_view model, std::string_view prompt,
                          std::uint32_t max_tokens) {
    TraceGuard g = TraceGuard::open(std::string(label), "complete", std::string(model));
    if (diag::LlmTrace* t = g.trace()) {
        TraceMessage m;
        m.role = "user";
        m.content = diag::truncate_chars(prompt, 6'000);
        m.instructions = true;
        auto [msgs, elided] = cap_messages({std::move(m)});
        t->messages = std::move(msgs);
        t->messages_elided = elided;
        t->max_tokens = max_tokens;
    }
    return g;
}

}  // namespace tarnwick::llm::trace
