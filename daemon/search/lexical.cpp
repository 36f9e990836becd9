#include "daemon/search/lexical.h"

namespace tarnwick::search {

Result<std::vector<db::WikiPage>> wiki_pages_matching(db::Connection& c, std::string_view match_text,
                                                      std::int64_t limit) {
    auto st = TW_TRY(c.cached(
        "SELECT w.slug, w.page_type, w.title, w.aliases, w.summary, w.body, w.links, w.snapshot_ids, "
        "w.mention_count, w.first_seen, w.last_seen, w.is_dirty, w.updated_at, w.model_used "
        "FROM wiki_fts f JOIN wiki_pages w ON w.rowid = f.rowid WHERE wiki_fts MATCH ?1 ORDER BY f.rank LIMIT ?2"));
    TW_TRY(st.bind_all(match_text, limit));
    std::vector<db::WikiPage> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(db::wiki_page_from_row(st)));
    return out;
}

}  // namespace tarnwick::search
