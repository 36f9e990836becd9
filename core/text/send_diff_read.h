// The send diff the daemon stores with an output, read back as hunks.
#pragma once

#include <string_view>
#include <vector>

#include "core/text/send_diff.h"

namespace tarnwick::send_diff {

// The stored JSON list of hunks; empty for anything that is not one.
std::vector<SendHunk> parse_hunks(std::string_view text);

}  // namespace tarnwick::send_diff
