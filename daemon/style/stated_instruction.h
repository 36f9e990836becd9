// Turning the user's explicit instructions into stated rules: one
// instruction classified (restatements touched, repeats promoted, conflicts
// superseded, the outcome stored), the earlier instructions and active
// rules shown to the classifier, and the queue of edit instructions of
// recorded inline rewrites with its pass. Blocking: model calls and
// database work run on the caller's thread (the blocking pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/llm/provider.h"
#include "daemon/style/stated_store.h"

namespace tarnwick::db {
class Db;
class Connection;
}

namespace tarnwick::style {

inline constexpr std::string_view kEditInstruction = "edit_instruction";

// The model client and names every classifier and conflict call uses.
struct ClassifierSettings {
    llm::LlmProvider provider;
    std::string model;
    std::string fallback_model;
};

// `chronicle_model`... the managed classifier model unless the provider is
// the user's own endpoint (then its background model); the chat model as
// fallback.
std::pair<std::string, std::string> classifier_models(const std::string& llm_provider,
                                                      const std::string& background_model,
                                                      const std::string& chat_model);

// What outlives one call: the database, analytics, the unreadable-reply
// strikes and the backlog budget of this daemon run.
struct StatedRuntime {
    std::shared_ptr<db::Db> db;
    StatedEvents events;
    StrikeMap strikes;
    std::atomic<std::uint64_t> backlog_spent{0};
    std::atomic<bool> backlog_deferral_reported{false};
};

struct EarlierInstruction {
    std::string text;
    std::vector<InstructionOccurrence> occurrences;
};

struct HearingContext {
    std::vector<EarlierInstruction> earlier;
    std::vector<StyleNote> active_rules;
    InstructionOccurrence own;
};

Result<HearingContext> gather_hearing_context(db::Connection& c, const std::string& app, const std::string& domain,
                                              const std::string& surface, const std::string& instruction,
                                              const std::optional<std::string>& succession_key,
                                              std::int64_t created_at);

// False: settled (rules stored, or the origin marked handled); true: left
// for a later pass.
bool classify_instruction(StatedRuntime& rt, const ClassifierSettings& cs, const std::string& surface,
                          const std::string& text, const std::string& origin, const std::string& origin_id,
                          std::uint64_t repeats, const std::optional<HearingContext>& context);

struct QueuedInstruction {
    std::string surface;
    std::string app;
    std::string domain;
    std::string instruction;
    std::string origin_id;
    std::optional<std::string> succession_key;
    std::int64_t created_at = 0;
    std::uint64_t repeats = 1;
    bool is_backlog = false;
};

struct InstructionQueue {
    std::vector<QueuedInstruction> items;
    std::uint64_t stale = 0;
    std::uint64_t restated = 0;
};

Result<InstructionQueue> load_instruction_queue(db::Connection& c, std::int64_t now, const StatedEvents& events);

// One pass: load, then classify newest first (20 a pass, 60 older ones a
// run). Returns true when the next pass should follow at once.
bool instruction_queue_pass(StatedRuntime& rt, const ClassifierSettings& cs, std::int64_t now);

// The on-demand path: one instruction handed over by the record-output
// route, classified without context when it has the shape of one.
void classify_offered_instruction(StatedRuntime& rt, const ClassifierSettings& cs, const std::string& app,
                                  const std::string& domain, const std::string& instruction);

}  // namespace tarnwick::style
