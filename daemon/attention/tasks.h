// The planning pass after each attention pass: closes promise loops whose
// to-do the user ticked off, withdraws promise follow-ups that no longer
// hold, plans one promise follow-up, folds duplicate loops, ages stale ones,
// raises at most one work check-in (after a meeting that just ended, from
// the work selection, or after hours spent in e-mail) and finally plans the
// meeting briefs. Every nudge goes through the nudge store's budgets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/attention/brief_plan.h"
#include "daemon/db/sqlite.h"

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

// The whole pass. Each step commits by itself; the first error ends the
// pass, and the next pass runs every step again.
Result<void> plan_meeting_and_checkin_nudges(db::Connection& c, std::int64_t now, const identity::UserIdentity& me,
                                             bool briefs_enabled, const attention::PlanServices& services);

}  // namespace tarnwick::tasks
