#include "daemon/attention/queue.h"

#include "daemon/db/readers.h"

#include <string>

#include "daemon/db/meta.h"
#include "daemon/db/snapshot_reads.h"

namespace tarnwick::attention {

Result<void> bootstrap_recent_captures(db::Connection& c, const SourceTest& is_source) {
    const auto recent = TW_TRY(db::recent_captures(c));
    auto tx = TW_TRY(db::Transaction::begin(c));
    for (const auto& s : recent) {
        std::optional<std::string_view> address;
        if (s.url) address = *s.url;
        if (!is_source || !is_source(s.app, address, s.window_title)) continue;
        auto ins = TW_TRY(c.cached("INSERT OR IGNORE INTO attention_queue(snapshot_id) VALUES (?1)"));
        TW_TRY(ins.bind(1, s.snapshot_id));
        TW_TRY(ins.run());
    }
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
