// Writers of the template-feedback table: messages the inline rewrite should
// not offer again on a surface. A re-pressed output is recorded (and marked
// rejected once the same message was re-pressed twice on its surface); a
// pending "edit" row is settled from the classifier's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

// A re-press row just stored, with what its matches are looked up by.
struct RepressRow {
    std::int64_t feedback_id = 0;
    std::string surface;
    std::string message;
};

// Stores the re-press row of `output_id`; none when nothing was stored.
Result<std::optional<RepressRow>> insert_repress_feedback(Connection& c, std::int64_t output_id, std::int64_t now);

// The newest 200 re-press rows of the row's surface whose messages match
// its message (itself among them), or none when fewer than two match. Only
// reads, so that it can run off the writer.
Result<std::vector<std::int64_t>> matching_repress_rows(Connection& c, const RepressRow& row);

// Marks the rows rejected.
Result<void> mark_repress_rejected(Connection& c, const std::vector<std::int64_t>& feedback_ids);

// Adds one rejection to every style note shown with the output; returns how
// many notes changed (0 for an output shown with none).
Result<std::int64_t> count_rejection_for_output(Connection& c, std::int64_t output_id);

enum class TemplateFeedbackOutcome { Rejected, NotRejected, Unreadable };
// Stores the classifier's answer; the third unreadable answer settles the
// row as not rejected.
Result<void> settle_template_feedback(Connection& c, std::int64_t feedback_id, TemplateFeedbackOutcome outcome);

// The rejected templates in force at `at`: (surface, message) pairs of rows
// created at or before `at` (and before `before` when given) that are
// rejected, or still undecided and at most 600 s old; "clear" and "repress"
// rows whose output was sent (before `before`) are left out, and a "repress"
// row counts only when two repress rows of its surface have matching
// messages. No table yet: an empty list.
Result<std::vector<std::pair<std::string, std::string>>> rejected_templates(Connection& c, std::int64_t at,
                                                                             std::optional<std::int64_t> before);

}  // namespace tarnwick::db
