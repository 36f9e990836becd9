// Style mining from the user's corrections of inline outputs: edit pairs
// (what was delivered next to what the user ended up with, from detected
// sends or from later screen captures), the ledger of small word edits
// that recur across outputs and the rules minted from it without a model,
// and the veto that drops learned rules contradicting a stated rule.
// Blocking: database work and model calls run on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/style/learned.h"
#include "daemon/style/stated_store.h"

namespace tarnwick::db {
class Db;
class Connection;
}
namespace tarnwick::llm {
class LlmProvider;
}

namespace tarnwick::style {

struct EditPair {
    std::string surface;
    std::string delivered;
    std::string user_final;
    std::int64_t output_id = 0;
    bool operator==(const EditPair&) const = default;
};

enum class PairOutcome { Consumed, Deferred, Failed };

// The span of `text` that carries the delivered message: from the first to
// the last line that has 3+ words, at least half of them the delivery's.
std::string recover_edited_band(std::string_view text, std::string_view delivered);

// One extraction pass: ground-truth pairs from detected sends first, then
// pairs recovered from screen captures of outputs judged "edited". Rows
// from which no pair can come are retired (mined_at = now).
Result<std::vector<EditPair>> extract_edit_pairs(db::Db& db, std::int64_t now);
Result<void> acknowledge_pairs(db::Db& db, const std::vector<std::int64_t>& output_ids, PairOutcome outcome,
                               std::int64_t now);

struct EditHunk {
    std::string surface;
    std::string hunk_key;
    std::string removed;
    std::string added;
    std::int64_t output_id = 0;
    bool operator==(const EditHunk&) const = default;
};

bool tokens_are_plain_words(bool at_sentence_start, const std::vector<std::string>& words);
std::string normalize_hunk_token(std::string_view word);
std::vector<EditHunk> hunks_for_pair(const EditPair& pair);
std::string ledger_rule_text(const EditHunk& hunk);

// Surface -> rule texts minted in this run (3+ outputs within 30 days).
using MintedRules = std::map<std::string, std::vector<std::string>>;
Result<MintedRules> update_recurring_edit_ledger(db::Db& db, const std::vector<EditPair>& pairs, std::int64_t now);

// The model client and names of the stated-rule checks; absent when no
// model is configured (then learned rules pass unvetted).
struct VetoModel {
    const llm::LlmProvider* provider = nullptr;
    std::string model;
    std::string fallback;
};

// The bullets of active stated rules of the surface or of every surface.
std::vector<std::string> notes_for_surface(const std::vector<StyleNote>& stated, std::string_view surface);
// Logs one learned rule dropped for contradicting a standing instruction and
// sends its analytics event (`via` names the writer).
void report_dropped_contradiction(std::string_view surface, std::string_view via, std::string_view bullet,
                                  const StatedEvents& events);
// The candidates that contradict no standing instruction (all of them
// when the check cannot be made).
std::vector<std::string> filter_learned_by_stated(std::vector<std::string> candidates, const VetoModel& model,
                                                  std::string_view surface, const std::vector<std::string>& stated,
                                                  std::string_view via, const StatedEvents& events);
// Minted rules of one surface through the veto into the learned tier.
void merge_recurring_rules(db::Db& db, const std::vector<std::string>& rules, std::string_view surface,
                           const VetoModel& model, const StatedEvents& events, std::int64_t now);

}  // namespace tarnwick::style
