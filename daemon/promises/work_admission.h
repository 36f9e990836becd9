// Work admission: the deterministic filters that keep things the user does
// not owe out of the task lists (questions, mail titles, links, the user's
// own replies, security notices, engagement bait, finished matters, text of
// this product or a terminal), each refusal with its named reason.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::work_admission {

enum class WorkRefusal {
    tarnwick_surface = 0,
    terminal,
    question,
    one_word,
    subject_line,
    link,
    first_person,
    account_notice,
    promotion_favor,
    already_done,
    owed_by_others,
};

// The reason's wire name ("tarnwick_surface", ..., "owed_by_others").
std::string_view refusal_name(WorkRefusal r);

using Verdict = std::optional<WorkRefusal>;

Result<Verdict> check_source(db::Connection& c, std::string_view snapshot_id);
Verdict check_text(std::string_view text);
Verdict check_noise(std::string_view text, std::string_view quote);
Result<Verdict> admit(db::Connection& c, std::string_view snapshot_id, std::string_view text, std::string_view quote);
// A stored loop re-checked before it is shown; loops the user made or
// confirmed always pass.
Result<Verdict> check_loop(db::Connection& c, std::string_view loop_id);
bool is_completion_notice(std::string_view text);

}  // namespace tarnwick::work_admission
