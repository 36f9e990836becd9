#include "daemon/loops/promises.h"

#include "daemon/db/promise_state.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/db/sqlite.h"
#include "daemon/loops/settings.h"

namespace tarnwick::loops {

namespace {

using nlohmann::json;

}  // namespace

Result<std::vector<PromiseView>> list_open_promises(db::Connection& c, std::string_view query, bool include_closed) {
    auto st = TW_TRY(c.cached(
        "SELECT loop_id,summary,person,status,due_at,first_seen_at,todo_id,promise_json FROM open_loops\n"
        "        WHERE promise_json IS NOT NULL AND canonical_id IS NULL AND (?1 OR status='open')\n"
        "        AND (?2='' OR instr(lower(summary||' '||COALESCE(person,'')||' '||COALESCE(project,'')),lower(?2))>0)\n"
        "        ORDER BY CASE WHEN ?1 THEN last_seen_at END DESC,CASE WHEN status='open' THEN 0 ELSE 1 END, due_at IS "
        "NULL,due_at,last_seen_at DESC LIMIT 30"));
    TW_TRY(st.bind_all(std::int64_t{include_closed ? 1 : 0}, query));
    struct Row {
        PromiseView view;
        std::optional<std::int64_t> due;
    };
    std::vector<Row> rows;
    while (TW_TRY(st.step())) {
        Row r;
        r.view.loop_id = TW_TRY(st.text(0));
        r.view.summary = TW_TRY(st.text(1));
        r.view.person = TW_TRY(st.opt_text(2));
        r.view.status = TW_TRY(st.text(3));
        r.due = TW_TRY(st.opt_int64(4));
        r.view.first_seen_at = TW_TRY(st.int64(5));
        r.view.todo_id = TW_TRY(st.opt_int64(6));
        // Decoded as a promise document (an unknown owner or a malformed
        // evidence entry is refused, missing members take their defaults).
        auto state = db::PromiseState::deserialize(TW_TRY(st.text_view(7)));
        if (!state) return fail("conversion error in column 7: " + state.error().message());
        r.view.state_json = state->serialize();
        rows.push_back(std::move(r));
    }
    st.reset();
    std::vector<PromiseView> out;
    for (auto& r : rows) {
        const auto settings = TW_TRY(load_work_settings(c, r.view.loop_id));
        r.view.due_at = effective_due(settings, r.due);
        if (r.view.due_at) r.view.due_local = due_local_text(*r.view.due_at);
        out.push_back(std::move(r.view));
    }
    return out;
}

Result<std::int64_t> insert_user_todo(db::Connection& c, std::string_view text, std::int64_t now) {
    auto st = TW_TRY(c.prepare("INSERT INTO todos (text, done, source, created_at) VALUES (?1, 0, 'user', ?2)"));
    TW_TRY(st.bind_all(text, now));
    TW_TRY(st.run());
    return c.last_insert_rowid();
}

namespace {

Result<std::optional<std::int64_t>> link_in_transaction(db::Connection& c, std::string_view loop_id, std::int64_t now) {
    std::string summary;
    std::optional<std::int64_t> todo;
    {
        auto st = TW_TRY(c.prepare("SELECT summary,todo_id FROM open_loops WHERE loop_id=?1 AND promise_json IS NOT NULL AND "
                                   "status='open'"));
        TW_TRY(st.bind_all(loop_id));
        if (!TW_TRY(st.step())) return std::optional<std::int64_t>{};
        summary = TW_TRY(st.text(0));
        todo = TW_TRY(st.opt_int64(1));
    }
    if (!todo) todo = TW_TRY(insert_user_todo(c, summary, now));
    auto up = TW_TRY(c.prepare("UPDATE open_loops SET todo_id=?2 WHERE loop_id=?1"));
    TW_TRY(up.bind_all(loop_id, *todo));
    TW_TRY(up.run());
    return todo;
}

}  // namespace

Result<std::optional<std::int64_t>> create_todo_for_loop(db::Connection& c, std::string_view loop_id, std::int64_t now) {
    auto tx = TW_TRY(db::Transaction::begin(c));
    auto linked = TW_TRY(link_in_transaction(c, loop_id, now));
    if (!linked) return linked;  // the guard rolls back
    TW_TRY(tx.commit());
    return linked;
}

}  // namespace tarnwick::loops
