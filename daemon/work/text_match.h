// Loose comparison of work records: the same commitment is often captured
// several times in slightly different words, with the people written
// differently. These pure functions decide when two records speak of the
// same thing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::work_text {

// Lower-cased letters and digits, every run of other characters one space,
// no space at either end.
std::string normalize_match_text(std::string_view text);

// Whether two quotes say the same thing: equal once folded, or one holding
// the other when both are long enough to make that meaningful.
bool texts_loosely_equal(std::string_view a, std::string_view b);

// The folded names of a participants text ("Ann <a@x>, Bo (Acme); ann").
std::set<std::string> participant_set(std::string_view people);

// The conversation key of a source address: host, path and a long message
// identifier of the fragment, or host and a path of two or more segments
// (not an inbox); a "file" address whole; none otherwise.
std::optional<std::string> source_url_key(std::string_view url);

// Whether two people texts name the same people, for records whose source
// addresses are not compared: both must name someone, and the same set.
bool participants_match(std::string_view a, std::string_view b);

// The lower-cased address-like tokens (holding an '@') of a text.
std::set<std::string> email_set(std::string_view text);

}  // namespace tarnwick::work_text
