// The consolidation model's answer: the new short list of open loops, the
// keys it reports done (with the quotes that prove it) and the keys it
// reports as duplicates. Reading checks only the shape; everything the
// answer claims is checked against the supplied evidence by the writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::loops {

struct LlmLoop {
    std::string title;
    std::string kind;
    std::optional<std::string> key;
    std::optional<std::string> project;
    std::optional<std::string> person;
    double confidence = 0.0;
    std::string evidence;
    std::string source_snapshot_id;
    std::string source_quote;
    std::string horizon;
};

struct ResolutionEvidence {
    std::string key;
    std::string snapshot_id;
    std::string quote;
};

struct LlmReply {
    std::vector<LlmLoop> open;
    std::vector<std::string> resolved;
    std::vector<ResolutionEvidence> resolution_evidence;
    std::vector<std::string> duplicates;
};

// Cuts the answer from its first "{" to its last "}" and reads it. Fails
// with "loop consolidator returned no JSON", or with the reader's message
// under the context "loop consolidator JSON shape".
Result<LlmReply> parse_consolidator_reply(std::string_view text);

}  // namespace tarnwick::loops
