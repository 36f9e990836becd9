// Small text measures the outcome passes share with send detection: the
// terminal-application test, the word-overlap score of an output against
// later screen texts, the whole-phrase occurrence test, and character tails
// and windows. Pure functions; none touches the database.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text/send_text.h"

namespace tarnwick::outcome {

inline constexpr std::size_t kShortOutputChars = 80;

// Whether the application is a terminal or console, whose screen text is
// never compared with an output (direction marks removed, lower-cased, exact
// name only).
bool is_terminal_app(std::string_view app);

// The overlap measures live with the other send-text tests.
using send_text::char_windows;
using send_text::chars_to_string;
using send_text::contains_as_phrase;
using send_text::normalize_words;
using send_text::word_overlap_score;

}  // namespace tarnwick::outcome
