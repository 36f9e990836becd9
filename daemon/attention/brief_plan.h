// Meeting brief planning: after each attention pass the meetings that start
// within the next fifteen minutes get one pending "meeting_prep" nudge each
// (the brief's text is written later by the nudge generation), calendar
// entries that are not meetings (focus blocks, lunches, reminders, recurring
// personal events, tentative notes to self) are told apart and skipped, and
// briefs and commitment follow-ups whose event moved or went are withdrawn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "core/settings/identity.h"
#include "daemon/attention/meeting_parts.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::attention {

// One new nudge as the planners hand it to the nudge store (status pending,
// nothing sent or seen yet).
struct PlannedNudge {
    std::string nudge_id;
    std::string kind;
    std::string dedupe_key;
    std::int64_t scheduled_for = 0;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
    std::int64_t created_at = 0;
    std::string meta_json = "{}";
};

// What the planners need of the nudge store, the work view and the time zone
// rules. Filled by the wiring.
struct PlanServices {
    // Stores a nudge under the store's daily budgets and dedupe keys: true
    // when stored, false when declined.
    std::function<Result<bool>(db::Connection&, const PlannedNudge&)> enqueue;
    // Whether a nudge with this dedupe key was ever stored.
    std::function<Result<bool>(db::Connection&, std::string_view key)> exists_with_dedupe_key;
    // The caveat of a stored time zone that cannot be trusted, or none.
    // Empty: no event's zone can be vouched for, so no brief is planned.
    std::function<std::optional<std::string>(std::string_view zone_source, std::optional<std::int64_t> zone_offset_s,
                                             std::int64_t starts_at)>
        zone_warning;
    // The work selection check-ins are planned from. It lists every
    // obligation, so the pass reads it on a reader connection, never while
    // it holds the writer. Empty: no check-in is planned from the selection.
    std::function<Result<nlohmann::json>(db::Connection&, std::int64_t now)> checkin_selection;
    // Plans one promise follow-up or work check-in of `kind` from that
    // selection (only promise items when `promise_only`) on the writer; true
    // when it stored one. Empty: nothing of that kind is planned.
    std::function<Result<bool>(db::Connection&, const nlohmann::json& selection, std::int64_t now,
                               std::string_view kind, bool promise_only)>
        plan_checkin_nudge;
};

// One upcoming event as the planner reads it.
struct MeetingBriefCandidate {
    std::string item_id;
    std::string title;
    std::int64_t starts_at = 0;
    std::string kind;
    std::string participants;
    std::string recurrence;
    std::string event_kind;
    std::string zone_source;
    std::optional<std::int64_t> zone_offset_s;
};

// Why a candidate gets no brief, or none when it gets one. `observed` gives
// the cadence seen for its title around its start; it is asked only when
// the rules need it.
Result<std::optional<std::string>> brief_refusal(const MeetingBriefCandidate& m, const identity::UserIdentity& me,
                                                 const PlanServices& services,
                                                 const std::function<Result<ObservedCadence>()>& observed);

// The brief stage of the planning pass: withdraws stale briefs and
// commitment follow-ups, dismisses the pending briefs when briefs are off
// (test briefs stay), else plans at most three briefs for the meetings
// starting within 900 s. Fails with the first database or store error.
Result<void> plan_meeting_briefs(db::Connection& c, std::int64_t now, const identity::UserIdentity& me,
                                 bool briefs_enabled, const PlanServices& services);

}  // namespace tarnwick::attention
