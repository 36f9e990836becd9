#include "core/llm/trace.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tarnwick::llm::trace {
namespace {

std::atomic<std::uint64_t> g_next_id{1};
std::atomic<int> g_diag_override{-1};
std::mutex g_label_mu;
std::string g_label;
std::mutex g_ring_mu, g_inline_mu;
std::deque<LlmTrace> g_ring, g_inline;
constexpr std::size_t kRing = 16, kInlineRing = 3;

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte offset of the character with the given index (or the end).
std::size_t char_offset(std::string_view s, std::size_t index) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == index) return i;
            ++n;
        }
    }
    return s.size();
}

}  // namespace

bool diag_enabled() {
    int o = g_diag_override.load();
    if (o >= 0) return o == 1;
    static const bool on = [] {
        const char* v = std::getenv("TARNWICK_NO_DIAG");
        return !(v && std::string_view(v) == "1");
    }();
    return on;
}
void set_diag_enabled_for_test(bool on) { g_diag_override = on ? 1 : 0; }

void set_process_label(std::string label) {
    std::lock_guard lock(g_label_mu);
    g_label = std::move(label);
}
std::string process_label() {
    std::lock_guard lock(g_label_mu);
    return g_label.empty() ? "unknown" : g_label;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t total = char_count(text);
    if (total <= n) return std::string(text);
    std::size_t head = 2 * n / 3, tail = n - head;
    std::string out(text.substr(0, char_offset(text, head)));
    out += fmt::format("\n…[{} chars elided]…\n", total - n);
    out += text.substr(char_offset(text, total - tail));
    return out;
}

std::uint64_t next_id() { return g_next_id.fetch_add(1); }

std::uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::pair<std::vector<TraceMessage>, std::uint64_t> cap_messages(std::vector<TraceMessage> messages) {
    constexpr std::size_t kCap = 60'000;
    std::size_t sum = 0;
    for (const auto& m : messages) sum += char_count(m.content);
    if (sum <= kCap) return {std::move(messages), 0};
    std::size_t limit = messages.size() > 6 ? messages.size() - 6 : 0;
    std::uint64_t removed = 0;
    while (removed < limit) {
        sum -= char_count(messages[2].content);
        messages.erase(messages.begin() + 2);
        ++removed;
        if (sum <= kCap) return {std::move(messages), removed};
    }
    if (!messages.empty()) {
        std::size_t each = kCap / messages.size();
        std::size_t cut = std::max<std::size_t>(200, each > 48 ? each - 48 : 0);
        for (auto& m : messages) m.content = truncate_chars(m.content, cut);
    }
    return {std::move(messages), removed};
}

TraceGuard::TraceGuard(std::optional<LlmTrace> record)
    : record_(std::move(record)), start_(std::chrono::steady_clock::now()) {}
TraceGuard::TraceGuard(TraceGuard&& other) noexcept : record_(std::move(other.record_)), start_(other.start_) {
    other.record_.reset();
}
TraceGuard::~TraceGuard() { finish(); }

void TraceGuard::finish() {
    if (!record_) return;
    LlmTrace r = std::move(*record_);
    record_.reset();
    push(std::move(r), start_);
}

TraceGuard begin_complete(std::string_view label, std::string_view model, std::string_view prompt,
                          std::uint32_t max_tokens) {
    if (!diag_enabled()) return TraceGuard(std::nullopt);
    TraceMessage m;
    m.role = "user";
    m.content = truncate_chars(prompt, 6'000);
    m.instructions = true;
    auto [msgs, elided] = cap_messages({std::move(m)});
    LlmTrace t;
    t.id = next_id();
    t.process = process_label();
    t.started_at_ms = now_ms();
    t.backend = label;
    t.api = "complete";
    t.model = model;
    t.messages = std::move(msgs);
    t.messages_elided = elided;
    t.max_tokens = max_tokens;
    return TraceGuard(std::move(t));
}

void push(LlmTrace record, std::chrono::steady_clock::time_point start) {
    record.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    record.response = truncate_chars(record.response, 12'000);
    if (record.usage_kind && *record.usage_kind == "inline") {
        std::lock_guard lock(g_inline_mu);
        g_inline.push_back(record);
        while (g_inline.size() > kInlineRing) g_inline.pop_front();
    }
    std::lock_guard lock(g_ring_mu);
    g_ring.push_back(std::move(record));
    while (g_ring.size() > kRing) g_ring.pop_front();
}

std::vector<LlmTrace> recent() {
    std::lock_guard lock(g_ring_mu);
    return {g_ring.begin(), g_ring.end()};
}
std::vector<LlmTrace> recent_inline() {
    std::lock_guard lock(g_inline_mu);
    return {g_inline.begin(), g_inline.end()};
}
void clear_for_test() {
    {
        std::lock_guard lock(g_ring_mu);
        g_ring.clear();
    }
    std::lock_guard lock(g_inline_mu);
    g_inline.clear();
}

void to_json(nlohmann::json& out, const LlmTrace& t) {
    using nlohmann::ordered_json;
    auto opt = [](const auto& o) -> nlohmann::json { return o ? nlohmann::json(*o) : nlohmann::json(nullptr); };
    nlohmann::json msgs = nlohmann::json::array();
    for (const auto& m : t.messages)
        msgs.push_back({{"role", m.role},
                        {"content", m.content},
                        {"instructions", m.instructions},
                        {"tool_call_id", opt(m.tool_call_id)},
                        {"tool_calls", m.tool_calls}});
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& c : t.tool_calls) calls.push_back({{"name", c.name}, {"arguments", c.arguments}});
    out = {{"id", t.id},
           {"process", t.process},
           {"started_at_ms", t.started_at_ms},
           {"duration_ms", t.duration_ms},
           {"backend", t.backend},
           {"api", t.api},
           {"model", t.model},
           {"thread_id", opt(t.thread_id)},
           {"usage_kind", opt(t.usage_kind)},
           {"reasoning_effort", opt(t.reasoning_effort)},
           {"max_tokens", opt(t.max_tokens)},
           {"temperature", t.temperature ? nlohmann::json(static_cast<double>(*t.temperature)) : nlohmann::json(nullptr)},
           {"tools", t.tools},
           {"messages", msgs},
           {"messages_elided", t.messages_elided},
           {"response", t.response},
           {"tool_calls", calls},
           {"output_tokens", t.output_tokens},
           {"started_streaming", t.started_streaming},
           {"completed", t.completed},
           {"error", opt(t.error)}};
}

}  // namespace tarnwick::llm::trace
