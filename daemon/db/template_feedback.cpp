#include "daemon/db/template_feedback.h"

#include <string>
#include <vector>

#include "core/text/text.h"

namespace tarnwick::db {

namespace {

constexpr std::int64_t kRepressRowsExamined = 200;

}  // namespace

Result<void> record_repress_feedback(Connection& c, std::int64_t output_id, std::int64_t now) {
    {
        auto ins = TW_TRY(c.cached(
            "INSERT OR IGNORE INTO inline_template_feedback "
            "(surface, original_message, instruction, source, source_output_id, created_at, rejected) "
            "SELECT CASE WHEN domain != '' THEN LOWER(REPLACE(domain, 'www.', '')) ELSE app END, output, '', "
            "'repress', output_id, ?2, 0 FROM inline_outputs WHERE output_id = ?1 AND sent_at IS NULL"));
        TW_TRY(ins.bind_all(output_id, now));
        if (TW_TRY(ins.run()) == 0) return {};
    }
    std::string surface, message;
    {
        auto st = TW_TRY(c.cached(
            "SELECT surface, original_message FROM inline_template_feedback WHERE source = 'repress' "
            "AND source_output_id = ?1"));
        TW_TRY(st.bind_all(output_id));
        if (!TW_TRY(st.step())) return std::unexpected(Error("re-press feedback row vanished after its insert"));
        surface = TW_TRY(st.text(0));
        message = TW_TRY(st.text(1));
    }
    std::vector<std::int64_t> matching;
    {
        auto st = TW_TRY(c.cached(
            "SELECT feedback_id, original_message FROM inline_template_feedback WHERE source = 'repress' "
            "AND surface = ?1 ORDER BY created_at DESC, feedback_id DESC LIMIT ?2"));
        TW_TRY(st.bind_all(surface, kRepressRowsExamined));
        while (TW_TRY(st.step())) {
            const auto id = TW_TRY(st.int64(0));
            if (text::messages_match(TW_TRY(st.text(1)), message)) matching.push_back(id);
        }
    }
    if (matching.size() < 2) return {};
    for (auto id : matching) {
        auto up = TW_TRY(c.cached("UPDATE inline_template_feedback SET rejected = 1 WHERE feedback_id = ?1"));
        TW_TRY(up.bind_all(id));
        TW_TRY(up.run());
    }
    return {};
}

Result<void> count_rejection_for_output(Connection& c, std::int64_t output_id) {
    auto st = TW_TRY(c.cached(
        "UPDATE style_notes SET rejections = rejections + 1 "
        "WHERE note_id IN (SELECT note_id FROM inline_impressions WHERE output_id = ?1)"));
    TW_TRY(st.bind_all(output_id));
    TW_TRY(st.run());
    return {};
}

Result<void> settle_template_feedback(Connection& c, std::int64_t feedback_id, TemplateFeedbackOutcome outcome) {
    if (outcome == TemplateFeedbackOutcome::Unreadable) {
        auto st = TW_TRY(c.cached(
            "UPDATE inline_template_feedback SET attempts = attempts + 1, "
            "rejected = CASE WHEN attempts >= 2 THEN 0 ELSE NULL END WHERE feedback_id = ?1"));
        TW_TRY(st.bind_all(feedback_id));
        TW_TRY(st.run());
        return {};
    }
    auto st = TW_TRY(c.cached("UPDATE inline_template_feedback SET rejected = ?2 WHERE feedback_id = ?1"));
    TW_TRY(st.bind_all(feedback_id, std::int64_t{outcome == TemplateFeedbackOutcome::Rejected ? 1 : 0}));
    TW_TRY(st.run());
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> template_feedback_rows(Connection& c, std::int64_t now,
                                                                                std::optional<std::int64_t> cutoff) {
    std::vector<std::pair<std::string, std::string>> out;
    auto exists = TW_TRY(c.cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'inline_template_feedback'"));
    if (!TW_TRY(exists.step())) return out;
    auto st = TW_TRY(c.cached(
        "SELECT f.surface, f.original_message, f.source FROM inline_template_feedback f "
        "LEFT JOIN inline_outputs o ON o.output_id = f.source_output_id "
        "WHERE f.created_at <= ?1 AND (?2 IS NULL OR f.created_at < ?2) "
        "AND (f.rejected = 1 OR (f.rejected IS NULL AND ?1 - f.created_at <= 600)) "
        "AND NOT (f.source IN ('clear', 'repress') AND o.sent_at IS NOT NULL AND (?2 IS NULL OR o.sent_at < ?2)) "
        "ORDER BY f.feedback_id"));
    TW_TRY(st.bind_all(now, cutoff));
    struct Row {
        std::string surface, message, source;
    };
    std::vector<Row> rows;
    while (TW_TRY(st.step())) rows.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.text(2))});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].source == "repress") {
            bool pair = false;
            for (std::size_t j = 0; j < rows.size() && !pair; ++j)
                pair = j != i && rows[j].source == "repress" && rows[j].surface == rows[i].surface &&
                       text::messages_match(rows[i].message, rows[j].message);
            if (!pair) continue;
        }
        out.emplace_back(rows[i].surface, rows[i].message);
    }
    return out;
}

}  // namespace tarnwick::db
