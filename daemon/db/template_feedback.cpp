#include "daemon/db/template_feedback.h"

#include <limits>
#include <string>
#include <vector>

#include "core/text/text.h"

namespace tarnwick::db {

namespace {

constexpr std::int64_t kRepressRowsExamined = 200;

}  // namespace

Result<std::optional<RepressRow>> insert_repress_feedback(Connection& c, std::int64_t output_id, std::int64_t now) {
    {
        auto ins = TW_TRY(c.cached(
            "INSERT OR IGNORE INTO inline_template_feedback "
            "(surface, original_message, instruction, source, source_output_id, created_at, rejected) "
            "SELECT CASE WHEN domain != '' THEN LOWER(REPLACE(domain, 'www.', '')) ELSE app END, output, '', "
            "'repress', output_id, ?2, 0 FROM inline_outputs WHERE output_id = ?1 AND sent_at IS NULL"));
        TW_TRY(ins.bind_all(output_id, now));
        if (TW_TRY(ins.run()) == 0) return std::optional<RepressRow>();
    }
    auto st = TW_TRY(c.cached(
        "SELECT feedback_id, surface, original_message FROM inline_template_feedback WHERE source = 'repress' "
        "AND source_output_id = ?1"));
    TW_TRY(st.bind_all(output_id));
    if (!TW_TRY(st.step())) return std::unexpected(Error("re-press feedback row vanished after its insert"));
    RepressRow row;
    row.feedback_id = TW_TRY(st.int64(0));
    row.surface = TW_TRY(st.text(1));
    row.message = TW_TRY(st.text(2));
    return std::optional<RepressRow>(std::move(row));
}

Result<std::vector<std::int64_t>> matching_repress_rows(Connection& c, const RepressRow& row) {
    std::vector<std::int64_t> matching;
    // The row's message is prepared for comparison once rather than for
    // each of the rows it is compared with.
    const text::MessageMatcher same_as_row(row.message);
    auto st = TW_TRY(c.cached(
        "SELECT feedback_id, original_message FROM inline_template_feedback WHERE source = 'repress' "
        "AND surface = ?1 ORDER BY created_at DESC, feedback_id DESC LIMIT ?2"));
    TW_TRY(st.bind_all(row.surface, kRepressRowsExamined));
    while (TW_TRY(st.step())) {
        const auto id = TW_TRY(st.int64(0));
        if (same_as_row.matches(TW_TRY(st.text(1)))) matching.push_back(id);
    }
    if (matching.size() < 2) matching.clear();
    return matching;
}

Result<void> mark_repress_rejected(Connection& c, const std::vector<std::int64_t>& feedback_ids) {
    for (auto id : feedback_ids) {
        auto up = TW_TRY(c.cached("UPDATE inline_template_feedback SET rejected = 1 WHERE feedback_id = ?1"));
        TW_TRY(up.bind_all(id));
        TW_TRY(up.run());
    }
    return {};
}

Result<std::int64_t> count_rejection_for_output(Connection& c, std::int64_t output_id) {
    auto st = TW_TRY(c.cached(
        "UPDATE style_notes SET rejections = rejections + 1 "
        "WHERE note_id IN (SELECT note_id FROM inline_impressions WHERE output_id = ?1)"));
    TW_TRY(st.bind_all(output_id));
    return st.run();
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

Result<std::vector<std::pair<std::string, std::string>>> rejected_templates(Connection& c, std::int64_t at,
                                                                             std::optional<std::int64_t> before) {
    using Out = std::vector<std::pair<std::string, std::string>>;
    if (TW_TRY(c.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='inline_template_feedback')")) == 0)
        return Out();
    // Ten minutes before `at`, saturated at the smallest time.
    const std::int64_t from = at >= std::numeric_limits<std::int64_t>::min() + 600
                                  ? at - 600
                                  : std::numeric_limits<std::int64_t>::min();
    auto st = TW_TRY(c.cached(
        "SELECT f.surface, f.original_message, f.source = 'repress' FROM inline_template_feedback f "
        "WHERE f.created_at <= ?2 AND (?3 IS NULL OR f.created_at < ?3) "
        "AND (f.rejected = 1 OR (f.rejected IS NULL AND f.created_at >= ?1)) "
        "AND NOT (f.source IN ('clear', 'repress') AND EXISTS (SELECT 1 FROM inline_outputs o WHERE "
        "o.output_id = f.source_output_id AND o.sent_at IS NOT NULL AND (?3 IS NULL OR o.sent_at < ?3)))"));
    TW_TRY(st.bind_all(from, at, before));
    struct Row {
        std::string surface, message;
        bool repress;
    };
    std::vector<Row> rows;
    while (TW_TRY(st.step())) rows.push_back({TW_TRY(st.text(0)), TW_TRY(st.text(1)), TW_TRY(st.int64(2)) != 0});
    Out out;
    for (const auto& r : rows) {
        if (r.repress) {
            // One re-press is not yet a rejection: it takes two alike on
            // the same surface (this row counts itself).
            int alike = 0;
            for (const auto& o : rows)
                if (o.repress && o.surface == r.surface && text::messages_match(r.message, o.message)) ++alike;
            if (alike < 2) continue;
        }
        out.emplace_back(r.surface, r.message);
    }
    return out;
}

}  // namespace tarnwick::db
