#include "core/settings/diag.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwick::diag {

namespace {

std::atomic<std::uint64_t> next_id{1};

// Each mutex is held alone.
Mutex label_mutex;
std::optional<std::string> label GUARDED_BY(label_mutex);

Mutex ring_mutex;
std::deque<LlmTrace> ring GUARDED_BY(ring_mutex);
Mutex inline_mutex;
std::deque<LlmTrace> inline_ring GUARDED_BY(inline_mutex);

std::uint64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool enabled() {
    static const bool on = [] {
        const char* v = std::getenv("TARNWICK_NO_DIAG");
        return !(v && std::string_view(v) == "1");
    }();
    return on;
}

void set_process_label(std::string l) {
    MutexLock lock(label_mutex);
    if (!label) label = std::move(l);
}

std::string process_label() {
    MutexLock lock(label_mutex);
    return label.value_or("unknown");
}

LlmTraceGuard LlmTraceGuard::open(std::string backend, std::string api, std::string model) {
    LlmTraceGuard g;
    g.started_ = std::chrono::steady_clock::now();
    if (!enabled()) return g;
    LlmTrace t;
    t.id = next_id.fetch_add(1);
    t.process = process_label();
    t.started_at_ms = unix_ms_now();
    t.backend = std::move(backend);
    t.api = std::move(api);
    t.model = std::move(model);
    g.trace_ = std::move(t);
    return g;
}

LlmTraceGuard& LlmTraceGuard::operator=(LlmTraceGuard&& o) noexcept {
    if (this != &o) {
        push_llm_trace(*this);
        trace_ = std::move(o.trace_);
        o.trace_.reset();
        started_ = o.started_;
    }
    return *this;
}

LlmTraceGuard::~LlmTraceGuard() { push_llm_trace(*this); }

void push_llm_trace(LlmTraceGuard& guard) {
    if (!guard.trace_) return;
    LlmTrace t = std::move(*guard.trace_);
    guard.trace_.reset();
    auto elapsed = std::chrono::steady_clock::now() - guard.started_;
    t.duration_ms = elapsed.count() < 0
                        ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    t.response = truncate_chars(t.response, RESPONSE_LIMIT_CHARS);
    if (t.usage_kind && *t.usage_kind == "inline") {
        MutexLock lock(inline_mutex);
        if (inline_ring.size() >= INLINE_TRACE_RING_SIZE) inline_ring.pop_front();
        inline_ring.push_back(t);
    }
    MutexLock lock(ring_mutex);
    if (ring.size() >= LLM_TRACE_RING_SIZE) ring.pop_front();
    ring.push_back(std::move(t));
}

std::vector<LlmTrace> recent_llm_traces() {
    MutexLock lock(ring_mutex);
    return {ring.begin(), ring.end()};
}

std::vector<LlmTrace> recent_inline_traces() {
    MutexLock lock(inline_mutex);
    return {inline_ring.begin(), inline_ring.end()};
}

nlohmann::ordered_json trace_to_json(const LlmTrace& t) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["process"] = t.process;
    j["started_at_ms"] = t.started_at_ms;
    j["duration_ms"] = t.duration_ms;
    j["backend"] = t.backend;
    j["api"] = t.api;
    j["model"] = t.model;
    if (t.thread_id) j["thread_id"] = *t.thread_id;
    if (t.usage_kind) j["usage_kind"] = *t.usage_kind;
    if (t.reasoning_effort) j["reasoning_effort"] = *t.reasoning_effort;
    if (t.max_tokens) j["max_tokens"] = *t.max_tokens;
    if (t.temperature) {
        // The shortest decimal that reads back as the float (0.7, not 0.699999988).
        if (std::isfinite(*t.temperature)) j["temperature"] = std::stod(fmt::format("{}", *t.temperature));
        else j["temperature"] = nullptr;
    }
    if (!t.tools.empty()) j["tools"] = t.tools;
    auto messages = nlohmann::ordered_json::array();
    for (const auto& m : t.messages) {
        nlohmann::ordered_json mj;
        mj["role"] = m.role;
        mj["content"] = m.content;
        if (m.instructions) mj["instructions"] = true;
        if (m.tool_call_id) mj["tool_call_id"] = *m.tool_call_id;
        if (!m.tool_calls.empty()) mj["tool_calls"] = m.tool_calls;
        messages.push_back(std::move(mj));
    }
    j["messages"] = std::move(messages);
    if (t.messages_elided != 0) j["messages_elided"] = t.messages_elided;
    j["response"] = t.response;
    if (!t.tool_calls.empty()) {
        auto calls = nlohmann::ordered_json::array();
        for (const auto& c : t.tool_calls) calls.push_back({{"name", c.name}, {"arguments", c.arguments}});
        j["tool_calls"] = std::move(calls);
    }
    j["output_tokens"] = t.output_tokens;
    j["started_streaming"] = t.started_streaming;
    j["completed"] = t.completed;
    if (t.error) j["error"] = *t.error;
    return j;
}

std::string truncate_chars(std::string_view s, std::size_t limit) {
    std::size_t count = text::char_count(s);
    if (count <= limit) return std::string(s);
    std::size_t head = 2 * limit / 3;
    std::size_t tail = limit - head;
    auto head_text = text::truncate_chars(s, head);
    // The tail starts after (count - tail) characters.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count - tail; ++i) text::next_code_point(s, pos);
    return fmt::format("{}\n…[{} chars elided]…\n{}", head_text, count - limit, s.substr(pos));
}

void EventFieldCollector::record(std::string_view name, std::string value) {
    if (name == "message") message = std::move(value);
    else fields.emplace_back(std::string(name), std::move(value));
}

void LogRing::push(log::Level level, std::string_view target, std::string_view message, std::string_view location) {
    RecentLog e;
    e.ts_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    e.level = level >= log::Level::error ? "ERROR" : "WARN";
    e.target = std::string(target);
    e.message = truncate_chars(message, 2000);
    if (!location.empty()) e.location = std::string(location);
    MutexLock g(mu_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(std::move(e));
}

std::vector<RecentLog> LogRing::entries() const {
    MutexLock g(mu_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace tarnwick::diag
