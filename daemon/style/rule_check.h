// The text form of a rule's machine-checkable check: the compact JSON that
// the `spec` column and the `spec` member of a style note hold, its reader,
// and the test that a rule's own words still carry its check.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/writing/style_learn_checks.h"

namespace tarnwick::style {

// The name of the check as its JSON form spells it ("no_newlines", ...).
std::string_view check_name(const Spec& spec);

// Compact JSON, "check" first: {"check":"ban_phrase","phrase":"circle back"}.
std::string spec_to_json(const Spec& spec);

// Reads exactly one JSON object tagged by "check" (white space around it is
// allowed); unknown members are ignored.
Result<Spec> deserialize_spec(std::string_view text);

// False only when `spec_text` reads as a check that the rule's words do not
// support; a text that does not read has nothing to contradict and gives true.
bool parse_spec_json(std::string_view spec_text, std::string_view rule);

}  // namespace tarnwick::style
