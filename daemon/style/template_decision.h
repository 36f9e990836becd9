// Feedback on a suggested message: the classifier decides whether the
// user's instruction rejects the message itself ("don't suggest this
// again") or only asks for an ordinary change, and the answer settles the
// pending template-feedback rows. Blocking: runs on the stated-rules pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::style {

struct ClassifierSettings;

// The question put to the classifier for one suggested message.
std::string template_feedback_prompt(std::string_view original_message, std::string_view instruction);

// The decision in a reply, or nothing when the reply is not exactly
// {"reject_template": <boolean>} (other members allowed) or [<boolean>],
// optionally inside a code fence.
std::optional<bool> parse_template_decision(std::string_view reply);

// Classifies up to 8 pending rows, newest first, one model call each. A
// failed call or write ends the step with that error; rows settled before
// it stay settled. An unreadable reply counts an attempt on the row.
Result<void> classify_pending_template_feedback(db::Db& db, const ClassifierSettings& cs);

}  // namespace tarnwick::style
