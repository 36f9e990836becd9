// Word tests shared by the producers of stated rules: whether a rule speaks
// of how the user writes rather than of the product and its engineering,
// whether it only ever applied to the message at hand, and whether an
// instruction was already handled (any stated row under its origin).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::db {
class Connection;
}

namespace tarnwick::style {

// Maximal runs of letters, digits and "-", in order.
std::vector<std::string> split_words(std::string_view text);

// False only for a text that names the product's vocabulary and uses no
// word of writing style; leans towards keeping.
bool is_style_rule(std::string_view text);

// Whether the rule speaks of "this message", "the current draft" and the
// like (English and Swedish), and so only applied to one message.
bool mentions_current_message(std::string_view text);

// Whether any stated row (rule, retired rule or tombstone) carries this
// origin and origin id.
Result<bool> stated_origin_exists(db::Connection& c, std::string_view origin, std::string_view origin_id);

}  // namespace tarnwick::style
