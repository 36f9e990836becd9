// `tarnwick_d --byok-check`: tells an administrator whether the endpoint in
// byok.toml works for the three kinds of model call the product makes (a
// background completion, a streamed rewrite and a tool-calling round trip).
// It runs instead of the daemon, before logging exists, and writes only to
// the stream it is given; the caller turns an error into "Error: ..." on
// standard error and exit status 1.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/llm/provider.h"
#include "core/llm/types.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::byok_check {

// The answer with every run of white space made one space and the ends
// trimmed; past 80 characters, its first 80 and "…".
std::string summarize(std::string_view text);

// What one tool-enabled chat turn gave back.
struct TurnReply {
    std::string text;
    std::vector<llm::ToolCall> tool_calls;
};

// One streamed chat turn offering `tools`; a reply cut off with a reason and
// an error item both fail the turn.
Result<TurnReply> tool_turn(const llm::LlmProvider& provider, std::string_view model,
                            std::vector<llm::ChatMessage> messages, const std::vector<llm::ToolSpec>& tools);

struct Options {
    // byok.toml beside the settings file.
    std::filesystem::path byok_path;
    // Provider needs (HTTP time-outs, session); the defaults in production.
    llm::ProviderDeps deps;
    const Clock* clock = &system_clock();
};

// Runs the whole check against the loaded settings `cfg`, writing the
// header and one line per check to `out`.
Result<void> run(const config::Config& cfg, const Options& options, std::ostream& out);

}  // namespace tarnwick::byok_check
