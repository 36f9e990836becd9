// In-memory diagnostics: the switch that turns them off, a short history of
// the model calls this process made (for the diagnostics export and bug
// reports), text shortening for such records, and a collector of the fields
// of one log event. Nothing here is ever written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log.h"
#include "base/mutex.h"

namespace tarnwick::diag {

// False only when TARNWICK_NO_DIAG is exactly "1"; read once per process.
bool enabled();

// A process-wide label ("daemon"), settable once; "unknown" until set.
void set_process_label(std::string label);
std::string process_label();

struct LlmTraceMessage {
    std::string role;
    std::string content;
    std::vector<std::string> tool_calls;
    std::optional<std::string> tool_call_id;
    bool instructions = false;
};

struct LlmTraceToolCall {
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
    std::vector<LlmTraceMessage> messages;
    std::uint64_t messages_elided = 0;
    std::string response;
    std::vector<LlmTraceToolCall> tool_calls;
    std::uint32_t output_tokens = 0;
    bool started_streaming = false;
    bool completed = false;
    std::optional<std::string> error;
};

// Held by a model client while a call runs; closing it (push_llm_trace, or
// destruction) hands the record to the rings exactly once.
class LlmTraceGuard {
public:
    // A guard with a new trace (next id, process label, wall-clock start),
    // or without one when diagnostics are off.
    static LlmTraceGuard open(std::string backend, std::string api, std::string model);
    LlmTraceGuard() = default;
    LlmTraceGuard(LlmTraceGuard&&) noexcept = default;
    LlmTraceGuard& operator=(LlmTraceGuard&&) noexcept;
    ~LlmTraceGuard();

    // The record to fill; nullptr when diagnostics are off or once closed.
    LlmTrace* trace() { return trace_ ? &*trace_ : nullptr; }

private:
    friend void push_llm_trace(LlmTraceGuard& guard);
    std::optional<LlmTrace> trace_;
    std::chrono::steady_clock::time_point started_{};
};

// Closes the guard: sets the duration, cuts the response to 12,000
// characters and stores the record (in the inline ring too when its
// usage_kind is exactly "inline").
void push_llm_trace(LlmTraceGuard& guard);

inline constexpr std::size_t LLM_TRACE_RING_SIZE = 16;
inline constexpr std::size_t INLINE_TRACE_RING_SIZE = 3;
inline constexpr std::size_t RESPONSE_LIMIT_CHARS = 12'000;

// Copies of the last closed traces, oldest first.
std::vector<LlmTrace> recent_llm_traces();
std::vector<LlmTrace> recent_inline_traces();

// The JSON form used by the diagnostics export.
nlohmann::ordered_json trace_to_json(const LlmTrace& t);

// Shortens text to `limit` characters: the first two thirds, a marker
// "\n…[N chars elided]…\n", the last third.
std::string truncate_chars(std::string_view text, std::size_t limit);

// One warning or error event kept in memory.
struct RecentLog {
    std::int64_t ts_ms = 0;
    std::string level;  // "WARN" or "ERROR"
    std::string target;
    std::string message;  // shortened to 2000 characters
    std::optional<std::string> location;
};

// The last 400 warning and error events of a process, for its diagnostics
// bundle or bug report. Written from any thread by a log observer that the
// program adds only while diagnostics are on.
class LogRing {
public:
    static constexpr std::size_t kCapacity = 400;
    // `location` is the place in the code that logged ("path:line"); empty
    // when unknown.
    void push(log::Level level, std::string_view target, std::string_view message, std::string_view location = {});
    // Oldest first.
    std::vector<RecentLog> entries() const;

private:
    mutable Mutex mu_;
    std::deque<RecentLog> entries_ GUARDED_BY(mu_);
};

// The fields of one log event, in arrival order; "message" is kept apart
// (a repeated one replaces the earlier value).
struct EventFieldCollector {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    void record(std::string_view name, std::string value);
};

}  // namespace tarnwick::diag
