// Exported Granola meeting notes: Markdown files, optionally opened by a
// small front-matter block, with free notes and often a transcript. The text
// layer (front matter, headings, sections), free-text meeting dates, the
// field rules, the sniff that tells meeting notes from other notes, and the
// building of a note into a document and a conversation of speaker turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/import/records.h"

namespace tarnwick::granola {

// --- text layer -----------------------------------------------------------

struct FrontMatter {
    std::vector<std::pair<std::string, std::string>> pairs;  // keys lower-cased (ASCII)
    std::string_view rest;                                    // a view into the input
};
struct NoteHeading {
    int level = 0;
    std::string text;
};
struct NoteSection {
    std::size_t heading_start = 0, body_start = 0, body_end = 0;
};

FrontMatter split_front_matter(std::string_view text);
std::optional<std::string> front_matter_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              std::initializer_list<std::string_view> keys);
std::string clean_scalar(std::string_view s);
std::string strip_markup(std::string_view s);
std::optional<NoteHeading> parse_heading(std::string_view line);
std::optional<NoteSection> find_section(std::string_view text, const std::function<bool(std::string_view)>& test);

// --- meeting time ---------------------------------------------------------

struct MeetingTime {
    std::int64_t at = 0;
    bool has_time = false;
    bool operator==(const MeetingTime&) const = default;
};
std::optional<MeetingTime> parse_meeting_time(std::string_view text);
// Seconds since midnight of the first time of day in the text.
std::pair<std::int64_t, bool> find_time_of_day(std::string_view text);
std::optional<std::int64_t> time_from_parts(std::string_view h, std::string_view mi, std::string_view s,
                                            std::string_view ap);
// Local midnight (by the machine's time zone) of a UTC instant's local date;
// none when it is skipped or repeated by a clock change.
std::optional<std::int64_t> local_midnight(std::int64_t at);
// An instant of a local date and time; the earlier one when it happens twice,
// none when it does not exist.
std::optional<std::int64_t> local_instant(int y, int mo, int d, std::int64_t secs_of_day);
// "%Y-%m-%d %H:%M (%A)" or "%Y-%m-%d (%A)" in local time.
std::string format_meeting_time(const MeetingTime& t);

// --- fields ---------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class TurnTimeKind { clock, elapsed };
struct TurnTime {
    std::int64_t seconds = 0;
    TurnTimeKind kind = TurnTimeKind::clock;
    bool operator==(const TurnTime&) const = default;
};

std::optional<MeetingTime> choose_time(const Pairs& pairs, std::string_view text);
std::vector<std::string> choose_participants(const Pairs& pairs, std::string_view text);
std::vector<std::string> split_participants(std::string_view text);
void add_participant(std::vector<std::string>& list, std::string_view name);
bool is_participants_heading(std::string_view lower);
std::string choose_title(const Pairs& pairs, std::string_view notes, const std::filesystem::path& path);
std::optional<std::string> choose_link(const Pairs& pairs, std::string_view notes);
std::string choose_note_id(const Pairs& pairs, const std::optional<std::string>& link, const std::filesystem::path& path);
std::optional<std::string> speaker_name(std::string_view label);
std::string strip_plural(std::string_view lower);
std::optional<TurnTime> marker_time(std::string_view h, std::string_view m, std::optional<std::string_view> s,
                                    std::optional<std::string_view> ap);
bool is_user_speaker(std::string_view label);

// --- detection ------------------------------------------------------------

enum class SniffVerdict : std::uint8_t { no_sign = 0, meeting_like = 1, granola_mark = 2 };

bool name_mentions_granola(const std::filesystem::path& name);
SniffVerdict sniff_note(const std::filesystem::path& path);
SniffVerdict sniff_text(std::string_view prefix);

// --- building -------------------------------------------------------------

bool is_transcript_heading(std::string_view lower);
// One meeting note as a document and, with a transcript of speaker turns, a
// conversation; none when the file is skipped.
std::optional<std::vector<import::ImportItem>> read_meeting_note(const std::filesystem::path& path,
                                                                 const std::filesystem::path& root);
// The same from the note's text and file times (for tests and the reader).
std::vector<import::ImportItem> build_meeting_note(std::string_view text, const std::filesystem::path& path,
                                                   const std::filesystem::path& root, std::int64_t created_or_modified,
                                                   std::int64_t modified_at);

}  // namespace tarnwick::granola
