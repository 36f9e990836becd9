// Rows of chat and mail lists: each message of a conversation list reaches
// the screen text as one line of comma-separated parts (a sender phrase, a
// time, the message, a status word). These operations cut such a line into
// its parts, tell what one part is (a time, a person's name, a label for the
// user, a fixed phrase before a name), learn per surface how its rows are
// arranged (a row template) from groups of like rows, and read sender, time
// and message text out of a row with a learned template. Pure; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::row_templates {

// Whitespace and the invisible direction and joiner marks trimmed from both
// ends (a view of the argument).
std::string_view trim_invisible(std::string_view s);
// Trimmed, words joined by single spaces, lower-cased.
std::string normalize_label(std::string_view s);
// The first `words` words of the normalised label, ASCII digits as "#".
std::string shape_key(std::string_view s, std::size_t words);
// The parts of one row label: split at ", "; the message text after the
// last time-like part, cut at its own commas, is joined again (a single
// trailing status word dropped).
std::vector<std::string> split_row_label(std::string_view line);
bool looks_like_time(std::string_view s);
bool looks_like_person_name(std::string_view s);
// `lowered` is compared as given: it must already be lower-cased.
bool is_self_label(std::string_view lowered);
// The rest of `text` after the words of `phrase` (whole words, case
// ignored); nothing when a word differs or nothing is left.
std::optional<std::string> strip_leading_phrase(std::string_view text, std::string_view phrase);

enum class NameRole { From, To, In, Name };

struct Slot {
    enum class Kind { Literal, Time, Name, Phrase, Token };
    Kind kind = Kind::Literal;
    std::string text;                // literal text or phrase
    NameRole role = NameRole::Name;  // of a phrase

    bool operator==(const Slot& o) const;
};

struct RowTemplate {
    std::vector<Slot> prefix;
    std::vector<Slot> suffix;
    std::optional<std::string> skip;
    std::uint64_t support = 0;
    bool is_self = false;
};

struct RowMatch {
    std::string body;
    std::optional<std::string> sender;
    std::optional<std::string> time;
    bool is_self = false;
};

// The slot that the parts at one position of several rows share, if any.
std::optional<Slot> classify_column(const std::vector<std::string_view>& cells, bool time_before);

// A template learned from a group of like rows (each as split_row_label
// gives it); nothing when the rows show no arrangement that reads most of
// them into sender, time and varied message texts.
std::optional<RowTemplate> learn_row_template(const std::vector<std::vector<std::string>>& rows);

// Adds the template, or its support to an equal one already listed.
void merge_template(std::vector<RowTemplate>& list, RowTemplate t);

// Reads one row with a template. `known_tails` are normalised single words
// cut from the end of a part before it is tested.
std::optional<RowMatch> match_row(const RowTemplate& t, const std::vector<std::string>& parts,
                                  const std::optional<std::string>& self_name,
                                  const std::set<std::string>& known_tails);

}  // namespace tarnwick::row_templates
