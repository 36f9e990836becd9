// Whether a queued nudge is still worth showing, the sweep that keeps ready
// rows honest, what the desktop program reads, and the record of a delivery
// (ready -> seen, exactly once). All blocking, on a caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "daemon/db/sqlite.h"
#include "daemon/nudges/services.h"
#include "daemon/nudges/store.h"

namespace tarnwick::nudges {

// Reads the current time (Unix seconds) afresh at each call.
using NowFn = std::function<std::int64_t()>;

// The item-version check, or its conservative answer when attention is not
// part of this build (see Services).
Result<bool> item_versions_current(const Services& s, db::Connection& c, const nlohmann::json& meta, std::int64_t now);

// True when the stored nudge is inside its delivery window and its recorded
// sources still stand. Fails when no row has the id or meta_json is not JSON.
Result<bool> nudge_by_id(const Services& s, db::Connection& c, std::string_view nudge_id, std::int64_t now);

// Re-validates every ready row (briefs go back to pending at most twice,
// others are skipped), then dismisses ready rows older than twelve hours.
// Holds the write connection throughout. Returns the rows changed.
Result<std::int64_t> sweep_stale_ready(const Services& s, db::Connection& c, const NowFn& now);

// Ready rows of the last twelve hours that are still current, oldest first.
Result<std::vector<NudgeRow>> ready_unseen_nudges(const Services& s, db::Connection& c, std::int64_t now);
// Ready and seen rows (and dismissed ones when asked), newest first.
Result<std::vector<NudgeRow>> list_nudges(db::Connection& c, bool include_dismissed, std::uint64_t limit);

inline constexpr std::size_t kMaxDeliveryText = 65536;
inline constexpr const char* kDeliveryTextError = "delivery text must be non-empty and at most 64 KiB";

// Marks a ready, still current nudge seen, stores the delivery document,
// marks the work items it mentioned as shown and copies it into the chat,
// all in one transaction. True only for the call that moved it to seen.
Result<bool> record_delivery(const Services& s, db::Connection& c, std::string_view nudge_id,
                             const std::optional<std::string>& rendered_text, const NowFn& now);

// One chat_turns row (content trimmed; empty content stores nothing).
Result<void> append_chat_turn(db::Connection& c, const std::optional<std::string>& thread_id, std::string_view role,
                              std::string_view content, std::int64_t created_at, std::string_view origin);

// Generator inputs. The work items of a brief as compact JSON text.
Result<std::string> brief_work_items(const Services& s, db::Connection& c, std::string_view kind,
                                     std::int64_t scheduled_for);
// The material of a promise or executive-work follow-up, or why it no
// longer applies ("work changed or expired", "promise is no longer due or
// its review changed").
Result<std::string> followup_context(const Services& s, db::Connection& c, const NudgeRow& row, std::int64_t now);
// The check-in selection of tracked work (kind "work_checkin", 4 items).
Result<nlohmann::json> checkin_work_items(const Services& s, db::Connection& c, std::int64_t now);
// The plan with "evidence_bundles" set (replaced) from its claims.
Result<nlohmann::json> attach_evidence_bundles(const Services& s, db::Connection& c, nlohmann::json plan,
                                               std::int64_t now);

}  // namespace tarnwick::nudges
