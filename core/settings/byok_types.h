// The small records of the bring-your-own-key settings that the settings
// record itself holds: which API shape the endpoint speaks and how a
// reasoning effort is sent.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::byok {
enum class Api { ChatCompletions, Responses };
struct ReasoningEffort {
    enum class Kind { Omit, PerRequest, Fixed };
    Kind kind = Kind::Omit;
    std::string value;  // lower-case effort name, for Fixed
    bool operator==(const ReasoningEffort&) const = default;
};
// What `Config` has no ordinary field for.
struct ByokExtras {
    ReasoningEffort reasoning_effort;
    std::optional<std::string> min_reasoning_effort;
    Api api = Api::ChatCompletions;
    bool operator==(const ByokExtras&) const = default;
};
}  // namespace tarnwick::byok
