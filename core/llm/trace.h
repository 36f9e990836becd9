// Call tracing of the model clients: the record of a non-streamed call and
// the cap on the copied conversation. Records live in the diagnostics rings.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/diag.h"

namespace tarnwick::llm::trace {

using TraceMessage = diag::LlmTraceMessage;
using TraceGuard = diag::LlmTraceGuard;

// Shortens a copied conversation to about 60,000 characters: messages from
// the third on are removed (at most all but 6), then every content is cut.
std::pair<std::vector<TraceMessage>, std::uint64_t> cap_messages(std::vector<TraceMessage> messages);

// The guard of one non-streamed call, with the prompt cut to 6,000 characters.
TraceGuard begin_complete(std::string_view label, std::string_view model, std::string_view prompt,
                          std::uint32_t max_tokens);

}  // namespace tarnwick::llm::trace
