// Whether a piece of the user's own text has the shape of a standalone
// instruction (one that may hold a writing rule) rather than a message: not
// too short or long, one paragraph, not mostly links, not a sign-off block.
#pragma once

#include <string_view>

namespace tarnwick::text {

bool is_rule_candidate(std::string_view text);

}  // namespace tarnwick::text
