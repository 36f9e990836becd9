// Message bodies out of captured window text: lines are split and keyed, and
// a dictionary learned per surface tells which lines are boilerplate (menus,
// buttons, headings) so that the rest can be kept as the message body.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwick {
class Regex;
}

namespace tarnwick::body {

// Chat header patterns (compiled once, shared by all threads). Each has a
// named group "name" for the sender.
const Regex& slack_header_pattern();     // "Jane Doe  10:42 AM"
const Regex& imessage_header_pattern();  // "Jane Doe, message, 10:42"
const Regex& discord_header_pattern();   // "Jane Doe03/11/2026, 10:42 ..."
// A clock time glued to the text of a follow-up Slack message ("10:42Sure").
const Regex& slack_continuation_pattern();
// A Discord day separator line ("3 March 2026 at 10:42").
const Regex& discord_verbose_date_pattern();
// Weekday, month, "Today"/"Yesterday" words (English exact case, Swedish any case).
const Regex& date_pattern();
// A clock time such as 9:05 not preceded by another ASCII digit.
const Regex& time_pattern();

// The lines of `text`, each trimmed and non-empty. Line feed, carriage return
// and U+FFFC end lines; zero-width characters and the byte order mark vanish.
std::vector<std::string> split_lines_owned(std::string_view text);
// White space trimmed and every inner run made one ASCII space.
std::string normalize_line_key(std::string_view text);
// Every run of ASCII digits folded to one "0".
std::string fold_digit_runs(std::string_view text);

struct BodyDictionary {
    // Digit-folded line key -> share of fitted contexts it occurred in.
    std::unordered_map<std::string, double> boiler;
    // Exact keys of frequent lines that hold an ASCII digit.
    std::unordered_set<std::string> exact;
    // Lower-cased keys of sender names seen in message headers.
    std::unordered_set<std::string> protect;
    std::uint64_t n_contexts = 0;

    // Whether `line` is boilerplate and is to be dropped from the body.
    bool is_boilerplate_line(std::string_view line) const;
};

// One captured window: its title and its text.
struct Sample {
    std::string title;
    std::string text;
};

// "Sender [time]: text" -> (sender, text); nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> parse_rendered_row(std::string_view line);
// The sender's first word is (or begins with) the user's first name.
bool is_owner_name(std::string_view sender, std::string_view user_name);
// The lower-cased runs of letters and digits.
std::vector<std::string> alnum_words_lower(std::string_view text);

// Learns a dictionary from sampled windows of one surface: a line key enters
// it when it occurs in at least half of the distinct conversations or pages
// (and in at least 8 of them overall).
BodyDictionary fit_dictionary(std::span<const Sample> samples);

}  // namespace tarnwick::body
