// Loose matching of texts, people and source addresses, shared by the
// writers that must recognise one commitment seen in different words, from
// different windows.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

// Unicode lower case, letters and digits kept, every other run one space,
// trimmed.
std::string normalize_match_text(std::string_view s);
// Runs of letters and digits (Unicode) of 4 bytes or more, each in Unicode
// lower case, in text order, repeats kept.
std::vector<std::string> long_words(std::string_view s);
// Both folded texts at least 24 bytes; equal, or (the shorter at least 40
// bytes) one contains the other.
bool texts_loosely_equal(std::string_view a, std::string_view b);
// Names split at "," and ";", cut at "<" or "(", folded; empty names dropped.
std::set<std::string> participant_set(std::string_view participants);
// Host and path of a URL (and a long alphanumeric last fragment segment);
// a "file" URL whole; nothing for a URL that does not parse.
std::optional<std::string> normalize_source_url(std::string_view url);
// The conversation key of a source address: host, path and a long message
// identifier of the fragment, or host and a path of two or more segments
// (not an inbox); a "file" address whole; none otherwise.
std::optional<std::string> source_url_key(std::string_view url);
// Same people: equal name sets, or one containing the other in the same
// conversation (equal `source_url_key`s); without names on either side, the
// same conversation alone.
bool participants_match(std::string_view people_a, std::string_view people_b, std::string_view url_a,
                        std::string_view url_b);

}  // namespace tarnwick::text
