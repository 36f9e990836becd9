#include "daemon/db/chat_turns.h"

#include <utility>

#include "daemon/db/readers.h"

namespace tarnwick::db {

namespace {

Result<std::vector<ChatTurnRow>> turn_rows(Statement& st) {
    std::vector<ChatTurnRow> out;
    while (TW_TRY(st.step())) {
        ChatTurnRow r;
        r.turn_id = TW_TRY(st.int64(0));
        r.thread_id = TW_TRY(st.opt_text(1));
        r.role = TW_TRY(st.text(2));
        r.content = TW_TRY(st.text(3));
        r.created_at = TW_TRY(st.int64(4));
        r.origin = TW_TRY(st.text(5));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

Result<std::vector<ChatTurnRow>> unfolded_chat_turns(Connection& c, std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT turn_id, thread_id, role, content, created_at, origin FROM chat_turns WHERE folded = 0 "
                              "ORDER BY created_at ASC, turn_id ASC LIMIT ?1"));
    TW_TRY(st.bind_all(limit));
    return turn_rows(st);
}

Result<std::vector<ChatTurnRow>> user_turns_between(Connection& c, std::int64_t from, std::int64_t to) {
    auto st = TW_TRY(c.cached("SELECT turn_id, thread_id, role, content, created_at, origin FROM chat_turns WHERE "
                              "lower(role) = 'user' AND created_at BETWEEN ?1 AND ?2 ORDER BY created_at, turn_id"));
    TW_TRY(st.bind_all(from, to));
    return turn_rows(st);
}

Result<std::vector<ChatTurnRow>> unconsumed_user_chat_turns(Connection& c, std::int64_t now, std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT turn_id, thread_id, role, content, created_at, origin FROM chat_turns WHERE "
                              "consumed = 0 AND role = 'user' AND origin = 'chat' AND (wiki_fold_parked_until IS NULL OR "
                              "wiki_fold_parked_until <= ?1) ORDER BY created_at ASC LIMIT ?2"));
    TW_TRY(st.bind_all(now, limit));
    return turn_rows(st);
}

Result<std::vector<std::string>> user_chat_texts_since(Connection& c, std::int64_t since, std::int64_t limit) {
    auto st = TW_TRY(c.cached("SELECT content FROM chat_turns WHERE role = 'user' AND origin = 'chat' AND created_at >= ?1 "
                              "ORDER BY created_at DESC LIMIT ?2"));
    TW_TRY(st.bind_all(since, limit));
    return rows_collect_text(st);
}

}  // namespace tarnwick::db
