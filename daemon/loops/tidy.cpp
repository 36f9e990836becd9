#include "daemon/loops/tidy.h"

#include <string>

#include "daemon/db/db_log.h"
#include "daemon/db/sqlite.h"
#include "daemon/loops/apply.h"
#include "daemon/loops/store.h"

namespace tarnwick::loops {

Result<TidyCounts> tidy_loops(db::Connection& c, const Hooks& h, std::int64_t now) {
    TidyCounts counts;
    counts.aged = TW_TRY(age_stale_loops(c, now));
    {
        auto st = TW_TRY(c.prepare(
            "UPDATE open_loops SET status='aged', state_revision=state_revision+1 WHERE canonical_id IS NULL AND "
            "promise_json IS NOT NULL AND status='open' AND confirmed_at IS NULL AND ((due_at IS NULL AND last_seen_at < "
            "?1 - ?2) OR (due_at IS NOT NULL AND due_at < ?1 - ?3 AND last_seen_at <= due_at))"));
        TW_TRY(st.bind_all(now, kPromiseWindow, std::int64_t{172800}));
        counts.aged += TW_TRY(st.run());
    }
    if (h.fold_duplicates) counts.folded = TW_TRY(h.fold_duplicates(c, now));
    if (counts.folded != 0)
        db::logging::emit(db::logging::Level::info, "tarnwick_d::loops", "open loops: folded near-duplicate rows",
                          {{"folded", std::to_string(counts.folded)}});
    if (counts.aged + counts.folded != 0)
        h.event("task_tidy", {{"aged", std::to_string(counts.aged)}, {"merged", std::to_string(counts.folded)}});
    return counts;
}

}  // namespace tarnwick::loops
