#include "daemon/db/working_memory.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tarnwick::db {

Result<void> touch_working_memory(Connection& c, std::string_view snapshot_id, std::int64_t added_at, double relevance) {
    {
        auto st = TW_TRY(c.cached(
            "UPDATE working_memory SET added_at = ?1, relevance = MAX(relevance, ?2) WHERE snapshot_id = ?3"));
        TW_TRY(st.bind_all(added_at, relevance, snapshot_id));
        if (TW_TRY(st.run()) > 0) return {};
    }
    auto st = TW_TRY(c.cached("INSERT INTO working_memory (snapshot_id, added_at, relevance) VALUES (?1, ?2, ?3)"));
    TW_TRY(st.bind_all(snapshot_id, added_at, relevance));
    TW_TRY(st.run());
    log::get("tarnwick_d::db::working_memory").debug("Added to working memory snapshot_id={}", snapshot_id);
    return {};
}

namespace {

Result<std::vector<WorkingMemoryRow>> rows_of(Statement& st) {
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

}  // namespace

Result<std::vector<WorkingMemoryRow>> list_working_memory(Connection& c, std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT wm_id, snapshot_id, added_at, relevance FROM working_memory ORDER BY added_at DESC LIMIT ?1"));
    TW_TRY(st.bind_all(limit));
    return rows_of(st);
}

Result<std::vector<WorkingMemoryRow>> list_working_memory_since(Connection& c, std::int64_t since, std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT wm_id, snapshot_id, added_at, relevance FROM working_memory WHERE "
                              "added_at >= ?1 ORDER BY added_at DESC LIMIT ?2"));
    TW_TRY(st.bind_all(since, limit));
    return rows_of(st);
}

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
