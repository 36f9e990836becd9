// The model rounds of a rewrite: one streamed request per round, read event
// by event with its latency marks, transient provider errors retried before
// any text arrived, a stream that stops sending ended at an idle time-out,
// and the memory lookups of a round answered against the daemon under the
// rewrite's lookup budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "core/llm/provider.h"
#include "core/llm/types.h"
#include "gui/client/latency.h"
#include "gui/client/mcp_client.h"
#include "gui/rewrite/records.h"

namespace tarnwick::gui::rewrite {

inline constexpr std::uint32_t kRoundLimit = 6;
inline constexpr std::size_t kToolResultCap = 40000;

// Runs one tool call: the result text, or an error text.
using ToolRunner = std::function<std::expected<std::string, std::string>(const llm::ToolCall&)>;

struct RoundsContext {
    Workers* workers = nullptr;
    const llm::LlmProvider* provider = nullptr;
    std::string model;
    std::string effort;
    std::uint32_t tool_round_budget = 1;
    std::vector<llm::ToolSpec> tools;
    std::vector<llm::ChatMessage>* conversation = nullptr;
    client::PhaseTimer* timer = nullptr;
    RewriteRecord* record = nullptr;
    ToolRunner run_tool;
    std::function<void(const std::string&)> caret_status;
    std::chrono::milliseconds tool_timeout{4000};
    // A stream that sends nothing for this long ends the rewrite.
    std::chrono::milliseconds stream_idle_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds retry_base{300};
    // False for a window the capture excludes: no request snapshot and no
    // model output go into the trace record.
    bool record_texts = true;
    std::stop_token cancel;
};

// The final text of the first round without tool calls (empty when every
// round called tools); an error ends the rewrite with the stream's message.
// A cancellation ends it with `kCancelled`.
Result<std::string> run_model_rounds(RoundsContext& ctx);

inline constexpr std::string_view kCancelled = "rewrite cancelled";

// The thirteen provider texts that a quick retry cures (not sign-in or rate
// limits).
bool is_transient_stream_error(std::string_view message);
// "… reading chronicle, searching memories ×2"
std::string tool_progress_text(const std::vector<llm::ToolCall>& calls);
// At most 40,000 bytes, cut at a character boundary with a marker of what
// was removed.
std::string cap_tool_result(std::string content);
// {"error":"<text>"}, written by the JSON writer.
std::string tool_error_content(std::string_view error_text);
// The request as the trace record keeps it.
nlohmann::json request_snapshot(const llm::ChatRequest& request, std::uint32_t round);
// Appends within 8 snapshots and 1 MiB of JSON in all, else sets the flag.
void keep_request_snapshot(RewriteRecord& record, nlohmann::json snapshot);

}  // namespace tarnwick::gui::rewrite
