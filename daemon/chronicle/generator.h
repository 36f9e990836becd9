// The prompts of the chronicle and the rows built from the model's replies:
// an hour from its snapshots, a day, week, month or year from the rows one
// level below. The model call itself is the `ChronicleModel`'s; these
// functions block on it and run on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/llm/types.h"
#include "daemon/chronicle/periods.h"
#include "daemon/chronicle/store.h"
#include "daemon/db/chronicle_entry.h"
#include "daemon/db/snapshot.h"

namespace tarnwick::chronicle {

// The model every chronicle prompt goes to: its name (recorded as
// `model_used`) and the call, one user message with a reply-token limit.
struct ChronicleModel {
    std::string model;
    std::function<Result<llm::Completion>(std::string_view prompt, std::uint32_t max_tokens)> complete;
};

inline constexpr std::uint32_t kMaxReplyTokens = 8192;
inline constexpr const char* kModerationPlaceholder = "(skipped: content moderation rejected captured text)";

// A row from a reply: new id, the reply exactly as returned.
Result<ChronicleEntry> entry_from_summary(ChronicleLevel level, std::string key, std::string summary,
                                          std::vector<std::string> snapshot_ids, std::vector<std::string> child_ids,
                                          std::int64_t token_count, std::string model, std::int64_t now);
// The placeholder row of a prompt the content filter refused.
Result<ChronicleEntry> entry_moderation_skipped(ChronicleLevel level, std::string key,
                                                std::vector<std::string> snapshot_ids, std::int64_t now);
Result<std::string> new_chronicle_id();

// The first `head` and last `tail` characters around "\n…\n" when the text
// is longer than both together.
std::string truncate_head_tail(std::string_view text, std::size_t head, std::size_t tail);
// A nudge page of the system's own.
bool is_nudge_page(const db::Snapshot& s);
// The hour's prompt from its snapshots, in order.
std::string build_hour_prompt(Zone zone, const std::vector<db::Snapshot>& snapshots);
// "[key]\n" + summary per row, blocks joined by a blank line.
std::string format_day_blocks(const std::vector<ChronicleEntry>& rows);
// The rollup prompt of a period from its input.
std::string build_period_prompt(const Period& p, const RollupInput& in);

// Ask the model for one hour; the row is not stored.
Result<ChronicleEntry> generate_hour(const ChronicleModel& m, Zone zone, const std::string& key,
                                     const std::vector<std::string>& ids, const std::vector<db::Snapshot>& snapshots,
                                     std::int64_t now);
// Ask the model for one period; the row is not stored.
Result<ChronicleEntry> generate_period(const ChronicleModel& m, const Period& p, const RollupInput& in,
                                       std::int64_t now);

}  // namespace tarnwick::chronicle
