// The bring-your-own-key file byok.toml: one OpenAI-compatible endpoint that
// every model call goes to instead of the hosted gateway. A file that is
// present but invalid turns the AI features off rather than falling back.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/settings/config.h"

namespace tarnwick::byok {

// Effort names, weakest first; also the ranking used to compare efforts.
inline constexpr std::array<std::string_view, 7> REASONING_EFFORTS = {"none", "minimal", "low", "medium",
                                                                      "high", "xhigh",   "max"};

struct ByokSettings {
    std::string base_url;          // trimmed, without trailing slashes
    std::string api_key;           // trimmed, may be empty
    std::string chat_model;        // trimmed, non-empty
    std::string background_model;  // trimmed, non-empty
    Api api = Api::ChatCompletions;
    ReasoningEffort reasoning_effort;
    std::optional<std::string> min_reasoning_effort;
};

struct Absent {};
struct Invalid {
    std::string message;
};
using LoadOutcome = std::variant<Absent, Invalid, ByokSettings>;

// Reads and validates the file; no side effects besides the read.
LoadOutcome load(const std::filesystem::path& path);
// load() on text already read (for tests and the check command).
LoadOutcome parse(std::string_view text);

// Logs the outcome and points the model route of `cfg` at the file's
// endpoint (valid), switches AI off (invalid) or leaves it alone (absent).
void apply_to_config(config::Config& cfg, const std::filesystem::path& path);

std::string_view api_name(Api api);  // "ChatCompletions" / "Responses"
std::string describe(const ReasoningEffort& effort);  // Omit, PerRequest, Fixed("high")

}  // namespace tarnwick::byok
