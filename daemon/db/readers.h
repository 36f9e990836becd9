// Row readers that other parts of the daemon call: the template feedback
// still waiting for the classifier, the pinned-memories prompt block, and
// the small fixed-shape collectors of a running query.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "daemon/db/snapshot.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::db {

struct PendingFeedback {
    std::int64_t feedback_id;
    std::string original_message;
    std::string instruction;
};
Result<std::vector<PendingFeedback>> pending_template_feedback(Connection& c);

// The "User-corrected memories" block for prompts, or "" with no pinned page.
Result<std::string> pinned_personalization_pages(Connection& c);

// The stored snapshot with this id, or nothing when there is none.
Result<std::optional<Snapshot>> row_to_snapshot(Connection& c, std::string_view snapshot_id);

// Collectors of a running query's rows, read by column position: text;
// (integer, text); (text, text, text, integer). A NULL or a value of another
// storage class fails the whole list with the database's error; no partial
// list is returned.
Result<std::vector<std::string>> rows_collect_text(Statement& st);
Result<std::vector<std::pair<std::int64_t, std::string>>> rows_collect_id_text(Statement& st);
struct TextQuad {
    std::string a, b, c;
    std::int64_t n = 0;
};
Result<std::vector<TextQuad>> rows_collect_text_quad(Statement& st);

}  // namespace tarnwick::db
