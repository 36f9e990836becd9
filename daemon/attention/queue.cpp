#include "daemon/attention/queue.h"

#include "daemon/db/readers.h"

#include <string>

#include "daemon/db/meta.h"

namespace tarnwick::attention {

Result<void> bootstrap_recent_captures(db::Connection& c, const SourceTest& is_source) {
    auto st = TW_TRY(c.prepare(
        "SELECT snapshot_id,app,url,window_title FROM snapshots WHERE captured_at>strftime('%s','now')-172800 "
        "ORDER BY captured_at DESC LIMIT 1000"));
    auto tx = TW_TRY(db::Transaction::begin(c));
    while (TW_TRY(st.step())) {
        const std::string id = TW_TRY(st.text(0));
        const std::string app = TW_TRY(st.text(1));
        const auto url = TW_TRY(st.opt_text(2));
        const std::string title = TW_TRY(st.text(3));
        std::optional<std::string_view> address;
        if (url) address = *url;
        if (!is_source || !is_source(app, address, title)) continue;
        auto ins = TW_TRY(c.cached("INSERT OR IGNORE INTO attention_queue(snapshot_id) VALUES (?1)"));
        TW_TRY(ins.bind(1, id));
        TW_TRY(ins.run());
    }
    st = db::Statement();
    TW_TRY(tx.commit());
    return {};
}

Result<std::vector<db::Snapshot>> pending_snapshots(db::Connection& c) {
    std::vector<std::string> ids;
    {
        auto st = TW_TRY(c.prepare(
            "SELECT q.snapshot_id FROM attention_queue q JOIN snapshots s USING(snapshot_id) "
            "WHERE q.processed_at IS NULL AND q.attempts<3 AND s.captured_at>strftime('%s','now')-172800 "
            "ORDER BY s.captured_at DESC LIMIT 4"));
        while (TW_TRY(st.step())) ids.push_back(TW_TRY(st.text(0)));
    }
    std::vector<db::Snapshot> out;
    for (const auto& id : ids)
        if (auto s = TW_TRY(db::row_to_snapshot(c, id))) out.push_back(std::move(*s));  // else deleted meanwhile
    return out;
}

Result<bool> claim_attempt(db::Connection& c, std::string_view snapshot_id, std::int64_t now) {
    if (!TW_TRY(db::take_background_budget(c, "attention", now, kDailyClaims))) return false;
    auto st = TW_TRY(c.prepare(
        "UPDATE attention_queue SET attempts=attempts+1 WHERE snapshot_id=?1 AND attempts<3 AND processed_at IS NULL"));
    TW_TRY(st.bind(1, snapshot_id));
    return TW_TRY(st.run()) > 0;
}

Result<void> mark_processed(db::Connection& c, std::string_view snapshot_id, std::int64_t now) {
    auto st = TW_TRY(c.prepare("UPDATE attention_queue SET processed_at=?2 WHERE snapshot_id=?1"));
    TW_TRY(st.bind_all(snapshot_id, now));
    TW_TRY(st.run());
    return {};
}

}  // namespace tarnwick::attention
