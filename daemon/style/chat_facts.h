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
#include "daemon/style/stated_classify.h"

namespace tarnwick::db {
class Connection;
class Db;
}  // namespace tarnwick::db
namespace tarnwick::llm {
class LlmProvider;
}

namespace tarnwick::style {

inline constexpr std::string_view kChatFactOrigin = "chat_fact";

// The classifier prompt for the candidate facts.
std::string chat_facts_prompt(const std::vector<std::string>& facts);

// Whether the user's own words hold a rule: one user turn has at least half
// of the bullet's words of 4 bytes or more and every word of the bullet
// after its first that holds a capital letter or a digit (letter case
// aside), and, for a banned phrase, the phrase itself.
bool rule_in_user_turns(const ClassifiedRule& rule, const std::vector<std::string>& user_turns);

// Classifies the facts of one transcript and stores what it finds; a rule
// is stored as the user's own only when `user_turns` (what the user typed in
// the conversation) hold it. Every outcome is logged, none returned. Blocks
// (one model call, with no connection held during it).
void classify_chat_facts(db::Db& db, const llm::LlmProvider& provider, std::string_view model,
                         std::string_view fallback, std::string_view snapshot_id, const std::vector<std::string>& facts,
                         const std::vector<std::string>& user_turns, std::int64_t now);

}  // namespace tarnwick::style
