// Loose comparison of work records: the same commitment is often captured
// several times in slightly different words, with the people written
// differently. These pure functions decide when two records speak of the
// same thing; the folding of texts and names they build on is the one every
// writer shares (core/text/match_text.h).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::work_text {

// Whether two people texts name the same people, for records whose source
// addresses are not compared: both must name someone, and the same set.
bool participants_match(std::string_view a, std::string_view b);

// The lower-cased address-like tokens (holding an '@') of a text.
std::set<std::string> email_set(std::string_view text);

}  // namespace tarnwick::work_text
