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

Result<std::vector<OpenLoopState>> work_list_loops(Connection& c, bool with_closed, std::string_view query) {
    auto st = TW_TRY(c.cached(
        "SELECT loop_id,summary,kind,project,person,status,confidence,first_seen_at,last_seen_at,evidence,"
        "explanation,todo_id,due_at,source_kind,promise_json,evidence_snapshot_ids,state_revision,"
        "state_updated_at,confirmed_at FROM open_loops WHERE canonical_id IS NULL AND (status='open' OR (?1 AND "
        "status IN ('done','dismissed'))) AND (?2='' OR instr(lower(summary||' '||COALESCE(project,'')||' '||"
        "COALESCE(person,'')),lower(?2))>0) ORDER BY status!='open',due_at IS NULL,due_at,last_seen_at DESC"));
    TW_TRY(st.bind(1, std::int64_t{with_closed ? 1 : 0}));
    TW_TRY(st.bind(2, query));
    std::vector<OpenLoopState> out;
    while (TW_TRY(st.step())) {
        OpenLoopState l;
        l.loop_id = TW_TRY(st.text(0));
        l.summary = TW_TRY(st.text(1));
        l.kind = TW_TRY(st.text(2));
        l.project = TW_TRY(st.opt_text(3));
        l.person = TW_TRY(st.opt_text(4));
        l.status = TW_TRY(st.text(5));
        l.confidence = TW_TRY(st.real(6));
        l.first_seen_at = TW_TRY(st.int64(7));
        l.last_seen_at = TW_TRY(st.int64(8));
        l.evidence = TW_TRY(st.text(9));
        l.explanation = TW_TRY(st.text(10));
        l.todo_id = TW_TRY(st.opt_int64(11));
        l.due_at = TW_TRY(st.opt_int64(12));
        l.source_kind = TW_TRY(st.text(13));
        l.promise_json = TW_TRY(st.opt_text(14));
        l.evidence_snapshot_ids = TW_TRY(st.text(15));
        l.state_revision = TW_TRY(st.int64(16));
        l.state_updated_at = TW_TRY(st.opt_int64(17));
        l.confirmed_at = TW_TRY(st.opt_int64(18));
        out.push_back(std::move(l));
    }
    return out;
}

Result<void> each_open_user_promise(Connection& c, const std::function<bool(const UserPromise&)>& visit) {
    auto st = TW_TRY(c.cached(
        "SELECT json_extract(promise_json,'$.attention_id'),summary,COALESCE(person,'') FROM open_loops\n"
        "          WHERE canonical_id IS NULL AND promise_json IS NOT NULL AND status IN ('open','aged')\n"
        "            AND COALESCE(json_extract(promise_json,'$.owner'),'user')='user'\n"
        "          ORDER BY last_seen_at DESC LIMIT 200"));
    while (TW_TRY(st.step())) {
        auto attention_id = TW_TRY(st.opt_text(0));
        if (!attention_id) continue;
        UserPromise p;
        p.attention_id = std::move(*attention_id);
        p.summary = TW_TRY(st.text(1));
        p.person = TW_TRY(st.text(2));
        if (!visit(p)) break;
    }
    return {};
}

Result<std::unordered_map<std::int64_t, std::string>> todo_loop_links(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT todo_id,COALESCE(canonical_id,loop_id) FROM open_loops WHERE typeof(todo_id)='integer' ORDER BY rowid"));
    std::unordered_map<std::int64_t, std::string> out;
    while (TW_TRY(st.step())) out.try_emplace(TW_TRY(st.int64(0)), TW_TRY(st.text(1)));
    return out;
}

}  // namespace tarnwick::db
