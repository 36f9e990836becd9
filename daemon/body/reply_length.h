// How long the user's own messages in one application usually are: the
// user's lines picked out of the stored message bodies and measured, plus
// the small readers of rendered message rows this needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/text/body.h"
#include "daemon/body/reply_stats.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::body {

// The user's message texts among the lines of a body, in line order.
std::vector<std::string> collect_text_records(const std::vector<std::string_view>& lines, std::string_view user_name);

// Percentiles of the lengths (in characters, at least 40) of the user's
// distinct messages among the newest 4000 bodies of the application; none
// under five messages.
Result<reply_stats::Value> compute_reply_length_stats(db::Connection& c, std::string_view app_key,
                                                      std::string_view user_name);

}  // namespace tarnwick::body
