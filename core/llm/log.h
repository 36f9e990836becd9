// Log lines of the model clients. Each line has a target (the module path)
// and a level; fields are written as " key=value" after the message. Lines
// never carry prompt or reply text or keys: callers pass lengths or cut,
// redacted excerpts instead.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace tarnwick::llm::logging {

using Level = tarnwick::log::Level;

inline constexpr const char* kOpenAiCompat = "tarnwick_core::llm::openai_compat";
inline constexpr const char* kAnthropic = "tarnwick_core::llm::anthropic";
inline constexpr const char* kAzure = "tarnwick_core::llm::azure_openai";

// Writes the line when the level filter lets it through.
void write(const char* target, Level level, std::string_view message);

// The shown form of a body or event data in a warning: its length and a
// short excerpt cut on a character boundary, never the whole text.
std::string excerpt(std::string_view text, std::size_t max_bytes = 160);

}  // namespace tarnwick::llm::logging
