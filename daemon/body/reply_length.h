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
#include "daemon/body/reply_stats.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::body {

// "Sender [time]: text" -> (sender, text); nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> parse_rendered_row(std::string_view line);
// The sender's first word is (or begins with) the user's first name.
bool is_owner_name(std::string_view sender, std::string_view user_name);
// The lower-cased runs of letters and digits.
std::vector<std::string> alnum_words_lower(std::string_view text);
// The user's message texts among the lines of a body, in line order.
std::vector<std::string> collect_text_records(const std::vector<std::string_view>& lines, std::string_view user_name);

// Percentiles of the lengths (in characters, at least 40) of the user's
// distinct messages among the newest 4000 bodies of the application; none
// under five messages.
Result<reply_stats::Value> compute_reply_length_stats(db::Connection& c, std::string_view app_key,
                                                      std::string_view user_name);

}  // namespace tarnwick::body
