// Row readers that other parts of the daemon call: the template feedback
// still waiting for the classifier and the pinned-memories prompt block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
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

}  // namespace tarnwick::db
