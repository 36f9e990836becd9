// Call tracing: one record per model call, kept in two small rings (the last
// 16 calls, and the last 3 whose usage kind is "inline") for diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::llm::trace {

struct TraceMessage {
    std::string role;
    std::string content;
    bool instructions = false;
    std::optional<std::string> tool_call_id;
    std::vector<std::string> tool_calls;
};

struct TraceToolCall {
    std::string name;
    std::string arguments;
};

struct LlmTrace {
    std::uint64_t id = 0;
    std::string process;
    std::uint64_t started_at_ms = 0;
    std::uint64_t duration_ms = 0;
    std::string backend;
    std::string api;
    std::string model;
    std::optional<std::string> thread_id;
    std::optional<std::string> usage_kind;
    std::optional<std::string> reasoning_effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::vector<std::string> tools;
    std::vector<TraceMessage> messages;
    std::uint64_t messages_elided = 0;
    std::string response;
    std::vector<TraceToolCall> tool_calls;
    std::uint32_t output_tokens = 0;
    bool started_streaming = false;
    bool completed = false;
    std::optional<std::string> error;
};

// The record as exported by diagnostics (members in the order above).
void to_json(nlohmann::json& out, const LlmTrace& t);

// False only when TARNWICK_NO_DIAG is "1"; decided once per process.
bool diag_enabled();
// Test hook: overrides the environment's answer.
void set_diag_enabled_for_test(bool on);

// The label of this process in trace records ("unknown" until set).
void set_process_label(std::string label);
std::string process_label();

// Keeps the first 2n/3 and the last n - 2n/3 characters of a text longer
// than n characters, with a marker counting the removed ones between them.
std::string truncate_chars(std::string_view text, std::size_t n);

// Next record id (the first is 1).
std::uint64_t next_id();
std::uint64_t now_ms();

// Shortens a copied conversation to about 60,000 characters.
std::pair<std::vector<TraceMessage>, std::uint64_t> cap_messages(std::vector<TraceMessage> messages);

// Owns the record of one call from its start to its push, which happens
// exactly once: at finish() or when the guard is dropped.
class TraceGuard {
public:
    explicit TraceGuard(std::optional<LlmTrace> record);
    TraceGuard(TraceGuard&& other) noexcept;
    TraceGuard& operator=(TraceGuard&&) = delete;
    TraceGuard(const TraceGuard&) = delete;
    ~TraceGuard();

    LlmTrace* record() { return record_ ? &*record_ : nullptr; }
    void finish();

private:
    std::optional<LlmTrace> record_;
    std::chrono::steady_clock::time_point start_;
};

TraceGuard begin_complete(std::string_view label, std::string_view model, std::string_view prompt,
                          std::uint32_t max_tokens);

// Sets the duration, cuts the response and appends to the rings.
void push(LlmTrace record, std::chrono::steady_clock::time_point start);

// Copies of the rings, oldest first.
std::vector<LlmTrace> recent();
std::vector<LlmTrace> recent_inline();
void clear_for_test();

}  // namespace tarnwick::llm::trace
