// The field rules of a meeting note: time, participants, title, link, id,
// and the speakers and time markers of transcript lines.
#include <cctype>

#include "base/regex.h"
#include "base/unicode.h"
#include "core/text/char_props.h"
#include "daemon/import/granola.h"

namespace tarnwick::granola {

namespace {

template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

bool has_alnum(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = text::next_code_point(s, pos);
        if ((c < 128 && std::isalnum(static_cast<int>(c))) || text::is_alphanumeric(c)) return true;
    }
    return false;
}

bool has_letter(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = text::next_code_point(s, pos);
        if ((c < 128 && std::isalpha(static_cast<int>(c))) || text::is_alphabetic(c)) return true;
    }
    return false;
}

std::string file_stem_or(const std::filesystem::path& path, std::string_view fallback) {
    const std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return std::string(fallback);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

constexpr std::string_view kNonSpeakerWords[] = {
    "note", "notes", "summary", "action", "actions", "action item", "action items", "todo", "to do", "next step",
    "next steps", "decision", "decisions", "context", "topic", "topics", "agenda", "attendees", "attendee",
    "participants", "people", "date", "time", "when", "where", "link", "url", "source", "transcript", "key points",
    "takeaways", "follow up", "follow ups", "follow-up", "follow-ups", "tldr", "tl;dr", "ps", "warning", "tip",
    "note to self", "example", "http", "https", "duration", "recording", "title", "meeting"};
constexpr std::string_view kSelfWords[] = {"i", "me", "you", "self", "user", "myself", "host (you)"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&list)[N]) {
    for (auto w : list)
        if (w == s) return true;
    return false;
}

}  // namespace

const Regex& attendees_re() {
    static const Regex re =
        Regex::compile(R"((?i)^\s*(?:[-*+]\s*)?(?:\*\*|__)?\s*(?:attendees|attendee|participants|people|guests|invitees|in attendance|present)\s*(?:\*\*|__)?\s*[:\-–]\s*(?P<list>\S.*)$)")
            .value();
    return re;
}
const Regex& speaker_re() {
    static const Regex re = Regex::compile(
        R"(^(?:[-*+]\s+)?(?:\*\*|__)?\s*(?P<name>[^:\n*_#\[\]]{1,60}?)\s*(?:\*\*|__)?\s*(?:\((?P<t>\d{1,2}:\d{2}(?::\d{2})?)\)\s*)?:\s*(?P<text>.*)$)")
                                .value();
    return re;
}
const Regex& time_marker_re() {
    static const Regex re = Regex::compile(
        R"((?i)^\s*(?:[-*+]\s+)?[\[\(]?\s*(?P<h>\d{1,2}):(?P<m>\d{2})(?::(?P<s>\d{2}))?\s*(?P<ap>am|pm)?\s*[\]\)]?\s*(?:[-–—]\s*)?)")
                                .value();
    return re;
}
const Regex& granola_url_re() {
    static const Regex re =
        Regex::compile(R"((?i)https?://[a-z0-9.\-]*granola\.(?:ai|so|app)[^\s)\]>"']*)").value();
    return re;
}

std::optional<MeetingTime> choose_time(const Pairs& pairs, std::string_view text) {
    for (auto key : {"date", "datetime", "meeting_date", "meeting-date", "start", "start_time", "start-time",
                     "started_at", "starts_at", "when", "time", "scheduled_at", "created", "created_at", "created-at",
                     "timestamp"})
        if (auto v = front_matter_value(pairs, {key}))
            if (auto t = parse_meeting_time(*v)) return t;
    std::optional<MeetingTime> found;
    int counted = 0;
    for_each_line(text, [&](std::string_view line) {
        if (text::trim_ws(line).empty()) return true;
        if (++counted > 15) return false;
        if (line.size() > 199) return true;
        if (auto t = parse_meeting_time(line)) {
            found = t;
            return false;
        }
        return true;
    });
    return found;
}

void add_participant(std::vector<std::string>& list, std::string_view piece) {
    std::string name = text::collapse_ws(strip_markup(piece));
    auto strip_char = [](std::string_view s) {
        for (;;) {
            bool changed = false;
            for (std::string_view c : {" ", "*", "+", "-", "\u2022"}) {
                if (s.starts_with(c)) s.remove_prefix(c.size()), changed = true;
                if (s.ends_with(c)) s.remove_suffix(c.size()), changed = true;
            }
            if (!changed) return s;
        }
    };
    const std::string_view n = strip_char(name);
    if (n.empty() || n.size() > 80 || list.size() >= 64 || !has_alnum(n)) return;
    for (const auto& e : list)
        if (text::iequals_ascii(e, n)) return;
    list.emplace_back(n);
}

std::vector<std::string> split_participants(std::string_view input) {
    std::string s(input);
    auto replace = [&s](std::string_view from, std::string_view to) {
        for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
            s.replace(pos, from.size(), to);
    };
    replace(" and ", ", ");
    replace(" & ", ", ");
    replace(";", ",");
    replace("\u00B7", ",");
    replace("|", ",");
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = s.find(',', pos);
        if (out.size() >= 64) break;
        add_participant(out, std::string_view(s).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

bool is_participants_heading(std::string_view lower) {
    static constexpr std::string_view names[] = {"attendees", "attendee",  "participants",  "people",
                                                 "guests",    "invitees",  "in attendance", "present"};
    return one_of(text::trim_ws(lower), names);
}

std::vector<std::string> choose_participants(const Pairs& pairs, std::string_view text) {
    for (auto key : {"attendees", "attendee", "participants", "people", "guests", "invitees", "with", "who"})
        if (auto v = front_matter_value(pairs, {key})) {
            auto list = split_participants(*v);
            if (!list.empty()) return list;
            break;  // the first key found decides for the front matter
        }
    if (auto sec = find_section(text, is_participants_heading)) {
        std::vector<std::string> list;
        for_each_line(text.substr(sec->body_start, sec->body_end - sec->body_start), [&](std::string_view raw) {
            const std::string_view line = text::trim_ws(raw);
            if (line.empty()) return true;
            if (line.front() == '-' || line.front() == '*' || line.front() == '+')
                add_participant(list, line.substr(1));
            else
                for (auto& n : split_participants(line)) add_participant(list, n);
            return list.size() < 64;
        });
        if (!list.empty()) return list;
    }
    std::vector<std::string> found;
    int n = 0;
    for_each_line(text, [&](std::string_view line) {
        if (++n > 120) return false;
        if (auto m = attendees_re().search(line)) {
            auto list = split_participants(m->group(line, *attendees_re().group_index("list")));
            if (!list.empty()) {
                found = std::move(list);
                return false;
            }
        }
        return true;
    });
    return found;
}

std::string choose_title(const Pairs& pairs, std::string_view notes, const std::filesystem::path& path) {
    if (auto v = front_matter_value(pairs, {"title", "name", "meeting", "subject", "event"})) return text::collapse_ws(*v);
    std::optional<std::string> heading;
    bool stop = false;
    int n = 0;
    for_each_line(notes, [&](std::string_view line) {
        if (text::trim_ws(line).empty()) return true;
        if (++n > 12) return false;
        if (auto h = parse_heading(line)) {
            if (h->text.empty())
                stop = true;
            else
                heading = h->text;
            return false;
        }
        return true;
    });
    if (heading && !stop) return text::collapse_ws(*heading);
    return text::collapse_ws(file_stem_or(path, "meeting"));
}

std::optional<std::string> choose_link(const Pairs& pairs, std::string_view notes) {
    std::optional<std::string> candidate =
        front_matter_value(pairs, {"url", "link", "granola_url", "granola-url", "permalink", "share_url", "source_url"});
    if (!candidate)
        if (auto m = granola_url_re().search(notes)) candidate = std::string(m->group(notes));
    if (!candidate || !candidate->starts_with("http")) return std::nullopt;
    return candidate;
}

std::string choose_note_id(const Pairs& pairs, const std::optional<std::string>& link, const std::filesystem::path& path) {
    if (auto v = front_matter_value(pairs, {"id", "granola_id", "granola-id", "note_id", "doc_id", "uuid"})) return *v;
    if (link) {
        std::string_view l = *link;
        l = l.substr(0, l.find_first_of("?#"));
        while (!l.empty() && l.back() == '/') l.remove_suffix(1);
        while (!l.empty()) {
            const auto slash = l.rfind('/');
            const std::string_view seg = slash == std::string_view::npos ? l : l.substr(slash + 1);
            if (!seg.empty()) {
                if (seg.size() >= 6 && has_alnum(seg)) return std::string(seg);
                break;
            }
            l = slash == std::string_view::npos ? std::string_view() : l.substr(0, slash);
        }
    }
    return file_stem_or(path, "meeting");
}

std::string strip_plural(std::string_view lower) {
    while (!lower.empty() && (lower.back() == ' ' || lower.back() == 's')) lower.remove_suffix(1);
    return std::string(lower);
}

std::optional<std::string> speaker_name(std::string_view label) {
    const std::string n = text::collapse_ws(strip_markup(label));
    if (n.empty() || text::char_count(n) > 48 || !has_letter(n) || text::split_ws(n).size() >= 6) return std::nullopt;
    const char last = n.back();
    if (last == '!' || last == ',' || last == '.' || last == '?') return std::nullopt;
    const std::string lower = text::to_lower_ascii(n);
    const std::string stem(text::trim_ws(strip_plural(lower)));
    if (one_of(lower, kNonSpeakerWords) || one_of(stem, kNonSpeakerWords)) return std::nullopt;
    std::size_t pos = 0;
    const char32_t first = text::next_code_point(n, pos);
    if ((first >= 'A' && first <= 'Z') || text::is_uppercase(first)) return n;
    if (one_of(lower, kSelfWords)) return n;
    return std::nullopt;
}

std::optional<TurnTime> marker_time(std::string_view h, std::string_view m, std::optional<std::string_view> s,
                                    std::optional<std::string_view> ap) {
    auto read = [](std::string_view t) -> std::optional<std::int64_t> {
        if (t.empty()) return std::nullopt;
        bool neg = false;
        if (t.front() == '+' || t.front() == '-') neg = t.front() == '-', t.remove_prefix(1);
        if (t.empty() || t.size() > 9) return std::nullopt;
        std::int64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return neg ? -v : v;
    };
    auto hour = read(h);
    auto minute = read(m);
    if (!hour || !minute) return std::nullopt;
    const std::int64_t second = s ? read(*s).value_or(0) : 0;
    if (*minute > 59 || second > 59) return std::nullopt;
    if (ap && ap->size() == 2) {
        const std::string a = text::to_lower_ascii(*ap);
        if (a == "pm" && *hour < 12) *hour += 12;
        if (a == "am" && *hour == 12) *hour = 0;
    }
    if (*hour > 23) return std::nullopt;
    return TurnTime{*hour * 3600 + *minute * 60 + second, s ? TurnTimeKind::elapsed : TurnTimeKind::clock};
}

bool is_user_speaker(std::string_view label) {
    std::string l = text::to_lower_ascii(text::trim_ws(label));
    while (!l.empty() && (l.back() == ' ' || l.back() == '.' || l.back() == ':')) l.pop_back();
    const std::string_view t = text::trim_ws(l);
    if (one_of(t, kSelfWords) || t == "(me)") return true;
    return t.size() >= 5 && (t.ends_with("(you)") || t.ends_with("(me)") || t.ends_with("- you") || t.ends_with("[you]"));
}

}  // namespace tarnwick::granola
