#include "daemon/search/reads.h"

namespace tarnwick::search {

Result<std::vector<WorkingMemoryRow>> list_working_memory(db::Connection& c, std::int64_t limit) {
    auto st = TW_TRY(c.prepare(
        "SELECT wm_id, snapshot_id, added_at, relevance FROM working_memory ORDER BY added_at DESC LIMIT ?1"));
    TW_TRY(st.bind(1, limit));
    std::vector<WorkingMemoryRow> out;
    while (TW_TRY(st.step())) {
        WorkingMemoryRow r;
        r.wm_id = TW_TRY(st.int64(0));
        r.snapshot_id = TW_TRY(st.text(1));
        r.added_at = TW_TRY(st.int64(2));
        r.relevance = TW_TRY(st.real(3));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tarnwick::search
