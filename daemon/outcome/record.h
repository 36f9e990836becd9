// What the desktop program reports after each inline rewrite: one use of the
// rewrite key, the output it delivered into a field, and template feedback
// (an instruction about a generated message). Blocking database work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/db/template_feedback.h"

namespace tarnwick::db {
class Connection;
class Db;
}

namespace tarnwick::outcome {

inline constexpr std::size_t kMinRecordedChars = 80;
inline constexpr std::int64_t kOutputsKept = 500;
inline constexpr std::int64_t kDeliveryWindow = 604800;

struct OutputRecord {
    std::string app;
    std::optional<std::string> domain;
    std::string instruction;
    std::string output;
    std::optional<std::string> arm;
    std::optional<std::string> mode;
    std::optional<std::int64_t> latency_total_ms;
    std::optional<std::int64_t> latency_context_ms;
    std::optional<std::int64_t> latency_llm_ms;
    std::optional<std::string> succession_key;
    std::optional<bool> length_hint_shown;
    std::vector<std::int64_t> rendered_note_ids;
    std::optional<std::string> partner;
    std::optional<std::string> partner_slug;
    // Names and e-mail addresses of the partner found in the field's
    // surroundings (at most 6 each), and the user's identity text, which
    // tells the user's own wiki pages apart.
    std::vector<std::string> partner_names;
    std::vector<std::string> partner_emails;
    std::string identity_text;
    std::int64_t created_at = 0;
};

inline constexpr std::size_t kPartnerHintsKept = 6;

// `delivered_at` when it lies in [now - 7 days, now), else now.
std::int64_t output_created_at(std::optional<std::int64_t> delivered_at, std::int64_t now);

// Re-press rows a recorded output stored whose matches on their surface are
// still to be looked up and marked.
using PendingRepresses = std::vector<db::RepressRow>;

// Stores the output (unless one with the same app, text and time is already
// stored), counts the impressions of the rendered notes, supersedes earlier
// outputs of its succession and keeps the newest 500, all in one
// transaction; then, when the desktop program named the partner but knew no
// page for them, links the output to the partner's wiki page (found by
// address or name, or made for a person's full name). The id of the stored output, or none for an output under 80
// characters. The re-press rows of superseded outputs are matched with
// their surface's here, or, given `pending`, left there for
// `settle_represses`.
Result<std::optional<std::int64_t>> record_inline_output(db::Connection& c, const OutputRecord& r,
                                                         PendingRepresses* pending = nullptr);

// Looks the matches of each row up on a reader (the scan lane) and marks
// them rejected on the writer.
Result<void> settle_represses(db::Db& db, const PendingRepresses& rows);

// record_inline_output with its re-press matching (a walk over up to 200
// messages) off the writer, which is held only for the writes.
Result<std::optional<std::int64_t>> record_output(db::Db& db, const OutputRecord& r);

// One use of the rewrite key in (app, domain), and today's usage counter.
Result<void> record_rewrite_use(db::Connection& c, std::string_view app, const std::optional<std::string>& domain,
                                bool edit, std::int64_t now);

// Adds one to today's (local date) usage counter of `kind`.
Result<void> bump_usage_counter(db::Connection& c, std::string_view kind, std::int64_t now);

// An "edit" template-feedback row, when surface, message and instruction
// are substantial enough.
Result<void> record_template_feedback(db::Connection& c, std::string_view app, std::string_view domain,
                                      std::string_view original_message, std::string_view instruction,
                                      std::int64_t now);

// Surface key: trimmed, lower-cased, a leading "www." removed.
std::string surface_key(std::string_view s);

// Deletes every template-feedback row whose message contains one of the
// texts; texts under 8 bytes once trimmed are skipped so that a short text
// cannot wipe the table. Returns the number of rows deleted. Deletions made
// for earlier texts stay when a later one fails.
Result<std::int64_t> forget_template_feedback(db::Connection& c, const std::vector<std::string>& contains);

}  // namespace tarnwick::outcome
