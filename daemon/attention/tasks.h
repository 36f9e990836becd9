// The planning pass after each attention pass: closes promise loops whose
// to-do the user ticked off, withdraws promise follow-ups that no longer
// hold, plans one promise follow-up, folds duplicate loops, ages stale ones,
// raises at most one work check-in (after a meeting that just ended, from
// the work selection, or after hours spent in e-mail) and finally plans the
// meeting briefs. Every nudge goes through the nudge store's budgets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/attention/brief_plan.h"
#include "daemon/attention/recheck.h"
#include "daemon/attention/report.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::tasks {

// Check-ins a rolling day holds at most before none is raised, and the
// least time between two.
inline constexpr std::int64_t kCheckinsPerDay = 2;
inline constexpr std::int64_t kCheckinGap = 5400;
// E-mail time over the last six hour buckets that earns a check-in.
inline constexpr double kEmailSeconds = 7200;

// Stores one pending "work_checkin" nudge; a nudge the store declines is
// not an error.
Result<void> enqueue_work_checkin(db::Connection& c, const attention::PlanServices& services, std::int64_t now,
                                  std::string_view dedupe_key, std::string_view title, const nlohmann::json& meta);

// The whole pass. Each step commits by itself and holds the writer only
// for its own statements (the work selection is read on a reader); the
// first error ends the pass, and the next pass runs every step again.
Result<void> plan_meeting_and_checkin_nudges(db::Db& db, std::int64_t now, const identity::UserIdentity& me,
                                             bool briefs_enabled, const attention::PlanServices& services);

// What a work check-in's context needs of its neighbours. Filled by the
// wiring.
struct CheckinSources {
    attention::RecheckSources recheck;
    attention::ReportSources report;
    // The JSON record of the open loop among the 100 most recently seen open
    // loops, or none.
    std::function<Result<std::optional<nlohmann::json>>(db::Connection&, std::string_view loop_id)> open_loop_record;
};

inline constexpr std::string_view kTaskNote =
    "This was observed as open at last_seen_at; no later completion was verified. Ask whether it remains relevant "
    "instead of asserting no work was done.";
inline constexpr std::string_view kManualTaskNote =
    "Explicit user task and deadline; suggest the next step without claiming external completion.";
inline constexpr std::string_view kTimePatternNote =
    "Foreground-time estimate from the existing ledger over the stated hour buckets, not proof of active effort or "
    "wasted time. Describe the number neutrally and offer a useful next step; do not judge email as waste.";
inline constexpr std::string_view kAfterMeetingNote =
    "Observed scheduled end only; attendance and actual meeting completion are unknown. Ask about follow-ups; never "
    "manufacture tasks from meeting end alone.";

// What the model is told of one work check-in before it words it: the
// trigger, what is known now of what it concerns and how far that goes (an
// executive-view check-in is its stored packet alone). Refused with "check-in
// no longer relevant", "task not available" or "unknown work check-in".
Result<std::string> build_work_checkin_packet(db::Connection& c, const CheckinSources& sources,
                                              std::string_view nudge_id, std::string_view meta_json,
                                              std::int64_t now);
// The same on one scan connection of the pool.
Result<std::string> work_checkin_packet(db::Db& db, const CheckinSources& sources, std::string_view nudge_id,
                                        std::string_view meta_json, std::int64_t now);

}  // namespace tarnwick::tasks
