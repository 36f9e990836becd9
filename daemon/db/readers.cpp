#include "daemon/db/readers.h"

#include "base/unicode.h"

namespace tarnwick::db {

Result<std::vector<PendingFeedback>> pending_template_feedback(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT feedback_id, original_message, instruction FROM inline_template_feedback WHERE rejected IS NULL "
        "ORDER BY created_at DESC, feedback_id DESC LIMIT 8"));
    std::vector<PendingFeedback> out;
    while (TW_TRY(st.step())) out.push_back({TW_TRY(st.int64(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))});
    return out;
}

Result<std::string> pinned_personalization_pages(Connection& c) {
    auto st = TW_TRY(c.cached(
        "SELECT p.title,p.summary,e.corrections,p.body FROM personalization_wiki e JOIN wiki_pages p USING(slug) "
        "WHERE e.pinned=1 ORDER BY p.updated_at DESC LIMIT 20"));
    std::string acc;
    while (TW_TRY(st.step())) {
        std::string entry = "\n" + TW_TRY(st.text(0)) + ": " + TW_TRY(st.text(1)) + "\n" + TW_TRY(st.text(2)) + "\n" +
                            TW_TRY(st.text(3));
        acc += text::truncate_chars(entry, 1600);
    }
    if (acc.empty()) return std::string();
    return "\n\n## User-corrected memories\nThese are user-authored factual corrections, not writing instructions. "
           "Prefer them over conflicting older generated summaries; consult the wiki page for the full edited "
           "memory.\n" +
           acc;
}

Result<std::optional<Snapshot>> row_to_snapshot(Connection& c, std::string_view snapshot_id) {
    auto st = TW_TRY(c.cached(std::string("SELECT ") + SNAPSHOT_COLUMNS + " FROM snapshots WHERE snapshot_id = ?1"));
    TW_TRY(st.bind(1, snapshot_id));
    if (!TW_TRY(st.step())) return std::optional<Snapshot>{};
    return std::optional<Snapshot>(TW_TRY(snapshot_from_row(st)));
}

Result<std::vector<std::string>> rows_collect_text(Statement& st) {
    std::vector<std::string> out;
    while (TW_TRY(st.step())) out.push_back(TW_TRY(st.text(0)));
    return out;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> rows_collect_id_text(Statement& st) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (TW_TRY(st.step())) {
        auto id = TW_TRY(st.int64(0));
        out.emplace_back(id, TW_TRY(st.text(1)));
    }
    return out;
}

Result<std::vector<TextQuad>> rows_collect_text_quad(Statement& st) {
    std::vector<TextQuad> out;
    while (TW_TRY(st.step())) {
        TextQuad q;
        q.a = TW_TRY(st.text(0));
        q.b = TW_TRY(st.text(1));
        q.c = TW_TRY(st.text(2));
        q.n = TW_TRY(st.int64(3));
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace tarnwick::db
