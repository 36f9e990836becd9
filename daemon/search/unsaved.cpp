#include "daemon/search/unsaved.h"

#include <algorithm>

namespace tarnwick::search {

void UnsavedText::set_source(Source source) {
    MutexLock g(mu_);
    source_ = std::move(source);
}

Result<bool> UnsavedText::matches(const Held& held, const SearchHit& row, std::string_view match_text) {
    if (!index_) {
        auto c = TW_TRY(db::Connection::open(std::string(":memory:")));
        // The same columns and word rules as the store's full-text table.
        TW_TRY(c.exec("CREATE VIRTUAL TABLE unsaved USING fts5(content, app, window_title, domain)"));
        index_.emplace(std::move(c));
    }
    if (indexed_ != held.text || indexed_id_ != held.snapshot_id) {
        indexed_.reset();
        TW_TRY(index_->exec("DELETE FROM unsaved"));
        auto ins = TW_TRY(index_->prepare(
            "INSERT INTO unsaved(rowid, content, app, window_title, domain) VALUES (1, ?1, ?2, ?3, ?4)"));
        TW_TRY(ins.bind_all(*held.text, row.app, row.window_title, row.domain));
        TW_TRY(ins.run());
        indexed_ = held.text;
        indexed_id_ = held.snapshot_id;
    }
    auto q = TW_TRY(index_->cached("SELECT 1 FROM unsaved WHERE unsaved MATCH ?1"));
    TW_TRY(q.bind_all(match_text));
    return TW_TRY(q.step());
}

Result<void> UnsavedText::add_matching(db::Connection& c, std::string_view match_text, std::int64_t limit,
                                       std::vector<SearchHit>& hits) {
    MutexLock g(mu_);
    if (!source_ || limit <= 0) return {};
    const auto held = source_();
    if (!held || !held->text) return {};
    const auto terms = fts_phrases(match_text);
    std::optional<SearchHit> row;
    {
        auto st = TW_TRY(c.cached(
            "SELECT s.snapshot_id, s.app, s.window_title, s.url, s.domain, s.captured_at, '' AS text, 0.0 AS score, "
            "s.focused_name, s.focused_role, s.focused_path FROM snapshots AS s WHERE s.snapshot_id = ?1"));
        TW_TRY(st.bind_all(held->snapshot_id));
        if (TW_TRY(st.step())) row = TW_TRY(snapshot_hit_from_row(st, terms));
    }
    // A snapshot that is gone (deleted meanwhile) is not brought back.
    if (!row) return {};
    if (!TW_TRY(matches(*held, *row, match_text))) return {};
    auto e = excerpt(*held->text, terms);
    row->text = std::move(e.plain);
    row->marked = std::move(e.marked);
    auto same = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.snapshot_id == row->snapshot_id; });
    if (same != hits.end()) {
        same->text = std::move(row->text);
        same->marked = std::move(row->marked);
        same->whole_text.reset();
        return {};
    }
    row->score = hits.empty() ? 0.0 : hits.front().score;
    hits.insert(hits.begin(), std::move(*row));
    if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
    return {};
}

}  // namespace tarnwick::search
