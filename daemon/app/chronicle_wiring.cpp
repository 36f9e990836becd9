#include "daemon/app/chronicle_wiring.h"

#include "daemon/db/timetrack.h"
#include "daemon/loops/store.h"
#include "daemon/promises/review.h"

namespace tarnwick::app {

chronicle::FollowupSource chronicle_followups() {
    return [](db::Connection& c) -> Result<chronicle::FollowupInputs> {
        chronicle::FollowupInputs in;
        for (auto& f : TW_TRY(loops::list_open_commitment_flags(c, 15)))
            in.flags.push_back({std::move(f.kind), std::move(f.text)});
        for (auto& p : TW_TRY(promises::list_open_promises(c)))
            in.promises.push_back({p.promise.checked_at, p.due_at, std::move(p.person), std::move(p.promise.progress),
                                   std::move(p.summary), std::move(p.status), p.promise.user_status_at});
        return in;
    };
}

chronicle::TrackedTimeFn chronicle_tracked_time() {
    return [](db::Connection& c, std::int64_t from, std::int64_t to) -> Result<std::optional<chronicle::TrackedTime>> {
        auto report = TW_TRY(timetrack::categorise_intervals(c, from, to));
        chronicle::TrackedTime t;
        t.total_seconds = report.total_seconds;
        for (auto& b : report.projects) t.entries.push_back({std::move(b.project), std::move(b.kind), b.seconds});
        return std::optional<chronicle::TrackedTime>(std::move(t));
    };
}

}  // namespace tarnwick::app
