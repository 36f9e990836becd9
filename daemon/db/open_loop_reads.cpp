#include "daemon/db/open_loop_reads.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "daemon/db/sqlite.h"

namespace tarnwick::db {

Result<bool> promise_loop_exists(Connection& c, std::string_view loop_id) {
    auto st = TW_TRY(c.cached("SELECT EXISTS(SELECT 1 FROM open_loops WHERE loop_id=?1 AND promise_json IS NOT NULL)"));
    TW_TRY(st.bind_all(loop_id));
    const bool exists = TW_TRY(st.step()) && TW_TRY(st.int64(0)) != 0;
    TW_TRY(st.reset());
    return exists;
}

Result<bool> loop_state_is(Connection& c, std::string_view loop_id, const std::optional<std::int64_t>& revision,
                           const std::optional<std::string>& status) {
    auto st = TW_TRY(c.cached(
        "SELECT EXISTS(SELECT 1 FROM open_loops WHERE loop_id=?1 AND canonical_id IS NULL AND state_revision=?2 AND "
        "status=?3)"));
    TW_TRY(st.bind_all(loop_id, revision, status));
    const bool yes = TW_TRY(st.step()) && TW_TRY(st.int64(0)) != 0;
    TW_TRY(st.reset());
    return yes;
}

Result<std::vector<std::string>> loop_evidence_snapshot_ids(Connection& c, std::string_view loop_id) {
    std::vector<std::string> ids;
    auto st = TW_TRY(c.cached("SELECT evidence_snapshot_ids FROM open_loops WHERE loop_id=?1"));
    TW_TRY(st.bind(1, loop_id));
    if (!TW_TRY(st.step())) return ids;
    const auto stored = nlohmann::json::parse(TW_TRY(st.text(0)), nullptr, false);
    if (stored.is_array() && std::all_of(stored.begin(), stored.end(), [](const auto& v) { return v.is_string(); }))
        for (const auto& v : stored) ids.push_back(v.get<std::string>());
    return ids;
}

Result<std::vector<OpenLoopState>> recently_closed_loops(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT loop_id,summary,status,state_revision,state_updated_at FROM open_loops WHERE canonical_id IS NULL AND "
        "state_updated_at IS NOT NULL AND status IN ('done','dismissed') ORDER BY last_seen_at DESC LIMIT 30"));
    std::vector<OpenLoopState> out;
    while (TW_TRY(st.step())) {
        OpenLoopState s;
        s.loop_id = TW_TRY(st.text(0));
        s.summary = TW_TRY(st.text(1));
        s.status = TW_TRY(st.text(2));
        s.state_revision = TW_TRY(st.int64(3));
        s.state_updated_at = TW_TRY(st.int64(4));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::unordered_map<std::int64_t, std::string>> todo_loop_links(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT todo_id,COALESCE(canonical_id,loop_id) FROM open_loops WHERE typeof(todo_id)='integer' ORDER BY rowid"));
    std::unordered_map<std::int64_t, std::string> out;
    while (TW_TRY(st.step())) out.try_emplace(TW_TRY(st.int64(0)), TW_TRY(st.text(1)));
    return out;
}

}  // namespace tarnwick::db
