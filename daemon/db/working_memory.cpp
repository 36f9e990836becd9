#include "daemon/db/working_memory.h"

#include <string>
#include <vector>

#include "base/log.h"

namespace tarnwick::db {

Result<void> drain_working_memory(Connection& c, std::int64_t cutoff) {
    std::vector<std::string> ids;
    {
        auto st = TW_TRY(c.cached("SELECT snapshot_id FROM working_memory WHERE added_at < ?1 ORDER BY added_at ASC"));
        TW_TRY(st.bind_all(cutoff));
        while (TW_TRY(st.step())) ids.push_back(TW_TRY(st.text(0)));
    }
    if (ids.empty()) return {};
    auto del = TW_TRY(c.cached("DELETE FROM working_memory WHERE added_at < ?1"));
    TW_TRY(del.bind_all(cutoff));
    TW_TRY(del.run());
    log::get("tarnwick_d::db::working_memory").debug("Drained working memory entries for chronicle count={}", ids.size());
    return {};
}

}  // namespace tarnwick::db
