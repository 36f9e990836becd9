// Writing preferences the user stated in chat: the facts distilled from one
// chat transcript are offered to the rule classifier, and each durable
// preference about how the assistant should write becomes a stated rule for
// every surface, recorded with the transcript as its origin so the same
// transcript is never classified twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db
namespace tarnwick::llm {
struct LlmProvider;
}

namespace tarnwick::style {

inline constexpr std::string_view kChatFactOrigin = "chat_fact";

// The classifier prompt for the candidate facts.
std::string chat_facts_prompt(const std::vector<std::string>& facts);

// Classifies the facts of one transcript and stores what it finds; every
// outcome is logged, none returned. Blocks (one model call, with no
// connection held during it).
void classify_chat_facts(db::Db& db, const llm::LlmProvider& provider, std::string_view model,
                         std::string_view fallback, std::string_view snapshot_id, const std::vector<std::string>& facts,
                         std::int64_t now);

}  // namespace tarnwick::style
