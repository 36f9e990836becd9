#include "daemon/calendar/notion.h"

#include <array>
#include <set>

#include "base/unicode.h"
#include "daemon/calendar/grammar.h"

namespace tarnwick::calendar {

namespace {

constexpr std::string_view kEventPrefix = "Calendar event: ";
constexpr std::string_view kDayPrefix = "Calendar day on screen: ";

constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};

// Index of a full or three-letter English name, compared without regard to
// ASCII case.
template <std::size_t N>
std::optional<unsigned> name_index(const std::array<std::string_view, N>& names, std::string_view word) {
    const auto w = text::to_lower_ascii(word);
    for (unsigned i = 0; i < N; ++i)
        if (w == names[i] || (w.size() == 3 && names[i].starts_with(w))) return i;
    return std::nullopt;
}

struct Zone {
    std::string_view name;
    int hours;
};
constexpr Zone kZones[] = {{"UTC", 0},   {"GMT", 0},   {"WET", 0},   {"WEST", 1},  {"BST", 1},  {"CET", 1},
                           {"CEST", 2},  {"EET", 2},   {"EEST", 3},  {"MSK", 3},   {"SGT", 8},  {"JST", 9},
                           {"KST", 9},   {"AEST", 10}, {"AEDT", 11}, {"NZST", 12}, {"NZDT", 13}, {"HST", -10},
                           {"AKST", -9}, {"AKDT", -8}, {"PST", -8},  {"PDT", -7},  {"MST", -7}, {"MDT", -6},
                           {"CST", -6},  {"CDT", -5},  {"EST", -5},  {"EDT", -4}};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

std::optional<std::int32_t> read_i32(std::string_view s) {
    auto v = read_signed(s);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int32_t> zone_offset(std::string_view line) {
    const std::string t = replace_all(std::string(text::trim_ws(line)), "\u2212", "-");
    for (const auto& z : kZones)
        if (t == z.name) return z.hours * 3600;
    if (t.size() <= 3 || !(t.starts_with("GMT") || t.starts_with("UTC"))) return std::nullopt;
    int sign = 0;
    if (t[3] == '+') sign = 1;
    else if (t[3] == '-') sign = -1;
    else return std::nullopt;
    std::string_view rest = std::string_view(t).substr(4);
    std::string_view hours_text = rest, minutes_text = "0";
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        hours_text = rest.substr(0, colon);
        minutes_text = rest.substr(colon + 1);
    }
    auto hours = read_i32(hours_text);
    auto minutes = read_i32(minutes_text);
    if (!hours || !minutes || *hours >= 15 || *minutes >= 60) return std::nullopt;
    return sign * (*hours * 3600 + *minutes * 60);
}

std::optional<std::int32_t> time_of_day(const NotionClock& c, Meridiem meridiem) {
    if (c.minute > 59) return std::nullopt;
    std::uint64_t h = c.hour;
    if (meridiem == Meridiem::none) {
        if (h > 23) return std::nullopt;
    } else {
        if (h < 1 || h > 12) return std::nullopt;
        h = h % 12 + (meridiem == Meridiem::pm ? 12 : 0);
    }
    return static_cast<std::int32_t>(h * 3600 + c.minute * 60);
}

}  // namespace

std::optional<std::string_view> LineIterator::next() {
    if (done_) return std::nullopt;
    auto nl = rest_.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
        done_ = true;
        if (rest_.empty()) return std::nullopt;
        line = rest_;
        rest_ = {};
        return line;
    }
    line = rest_.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest_.remove_prefix(nl + 1);
    return line;
}

std::optional<Date> parse_long_date(std::string_view text) {
    // Weekday ", " Month " " day ", " year.
    auto c1 = text.find(',');
    if (c1 == std::string_view::npos) return std::nullopt;
    auto weekday = name_index(kWeekdays, text.substr(0, c1));
    std::string_view rest = text::trim_ws_start(text.substr(c1 + 1));
    auto sp = rest.find(' ');
    if (!weekday || sp == std::string_view::npos) return std::nullopt;
    auto month = name_index(kMonthNames, rest.substr(0, sp));
    rest = text::trim_ws_start(rest.substr(sp + 1));
    auto c2 = rest.find(',');
    if (!month || c2 == std::string_view::npos) return std::nullopt;
    auto day_text = rest.substr(0, c2);
    auto year_text = text::trim_ws_start(rest.substr(c2 + 1));
    if (day_text.empty() || day_text.size() > 2) return std::nullopt;
    auto day = read_unsigned(day_text);
    auto year = read_signed(year_text);
    if (!day || !year || day_text.starts_with('+')) return std::nullopt;
    auto d = make_date(*year, *month + 1, *day);
    if (!d || date::weekday{*d}.c_encoding() != *weekday) return std::nullopt;
    return d;
}

std::optional<NotionClock> parse_notion_clock(std::string_view text) {
    NotionClock c;
    if (text.size() >= 3 && text.ends_with(" PM")) c.meridiem = Meridiem::pm;
    else if (text.size() >= 3 && text.ends_with(" AM")) c.meridiem = Meridiem::am;
    if (c.meridiem != Meridiem::none) text.remove_suffix(3);
    std::string_view hour = text, minute;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        hour = text.substr(0, colon);
        minute = text.substr(colon + 1);
        if (minute.empty()) return std::nullopt;
    }
    if (hour.empty()) return std::nullopt;
    auto h = read_unsigned(hour);
    auto m = minute.empty() ? std::optional<std::uint64_t>(0) : read_unsigned(minute);
    if (!h || !m) return std::nullopt;
    c.hour = *h;
    c.minute = *m;
    return c;
}

std::optional<TimeRange> parse_time_range(std::string_view raw) {
    std::string t(raw);
    for (std::string_view space : {"\u00A0", "\u2009", "\u200A", "\u202F"}) t = replace_all(std::move(t), space, " ");
    std::string_view s = text::trim_ws(t);
    std::string_view start_text = s, end_text;
    const std::string_view dash = " \u2013 ";
    const auto at = s.find(dash);
    if (at != std::string_view::npos) {
        start_text = text::trim_ws(s.substr(0, at));
        end_text = text::trim_ws(s.substr(at + dash.size()));
    }
    auto start = parse_notion_clock(start_text);
    if (!start) return std::nullopt;
    if (at == std::string_view::npos) {
        auto t0 = time_of_day(*start, start->meridiem);
        if (!t0) return std::nullopt;
        return TimeRange{*t0, false, 0};
    }
    auto end = parse_notion_clock(end_text);
    if (!end) return std::nullopt;
    auto end_time = time_of_day(*end, end->meridiem);
    const Meridiem start_meridiem = start->meridiem != Meridiem::none ? start->meridiem : end->meridiem;
    auto start_time = time_of_day(*start, start_meridiem);
    if (!end_time || !start_time) return std::nullopt;
    if (start->meridiem == Meridiem::none && end->meridiem != Meridiem::none && *start_time > *end_time) {
        // "11 – 1 PM": the start lies on the other side of noon.
        auto flipped = time_of_day(*start, end->meridiem == Meridiem::am ? Meridiem::pm : Meridiem::am);
        if (!flipped) return std::nullopt;
        start_time = flipped;
    }
    return TimeRange{*start_time, true, *end_time};
}

DateTime range_end(Date day, std::int32_t end_time, DateTime start) {
    DateTime end = DateTime{day} + std::chrono::seconds(end_time);
    if (end <= start) end += date::days{1};
    return end;
}

CalendarEvent make_notion_event(std::string title, DateTime start, std::optional<DateTime> end,
                                std::string_view line) {
    CalendarEvent e;
    e.status = is_cancelled_title(title) ? EventStatus::cancelled : EventStatus::active;
    e.title = std::move(title);
    e.calendar = "Notion Calendar";
    e.start = start;
    e.end = end;
    e.source_text = std::string(line);
    return e;
}

std::optional<CalendarEvent> next_notion_event(LineIterator& lines) {
    while (auto line = lines.next()) {
        if (!line->starts_with(kEventPrefix)) continue;
        std::string_view rest = line->substr(kEventPrefix.size());
        std::string_view parts[5];
        std::size_t n = 0;
        while (n < 4) {
            auto sep = rest.find(", ");
            if (sep == std::string_view::npos) break;
            parts[n++] = rest.substr(0, sep);
            rest.remove_prefix(sep + 2);
        }
        parts[n++] = rest;
        if (n < 5) continue;
        const std::string date_text = std::string(parts[0]) + ", " + std::string(parts[1]) + ", " + std::string(parts[2]);
        auto day = parse_long_date(text::trim_ws(date_text));
        if (!day) continue;
        auto range = parse_time_range(parts[3]);
        if (!range) continue;
        const DateTime start = DateTime{*day} + std::chrono::seconds(range->start);
        std::optional<DateTime> end;
        if (range->has_end) end = range_end(*day, range->end, start);
        auto title = text::trim_ws(parts[4]);
        if (title.empty()) continue;
        return make_notion_event(std::string(title), start, end, *line);
    }
    return std::nullopt;
}

std::optional<std::int32_t> next_zone_offset(LineIterator& lines) {
    while (auto line = lines.next())
        if (auto offset = zone_offset(*line)) return offset;
    return std::nullopt;
}

std::optional<CalendarView> read_notion_calendar_screen(std::string_view content) {
    CalendarView view;
    {
        LineIterator lines(content);
        while (auto line = lines.next())
            if (line->starts_with(kDayPrefix))
                if (auto d = parse_long_date(text::trim_ws(line->substr(kDayPrefix.size())))) view.days.insert(*d);
    }
    {
        LineIterator lines(content);
        while (auto e = next_notion_event(lines)) view.events.push_back(std::move(*e));
    }
    if (view.events.empty() && view.days.empty()) return std::nullopt;
    view.account_key = "notion-calendar";
    {
        LineIterator lines(content);
        std::set<std::int32_t> offsets;
        while (auto o = next_zone_offset(lines)) offsets.insert(*o);
        if (offsets.size() == 1) view.zone_offset_s = *offsets.begin();
    }
    for (const auto& e : view.events)
        if (view.days.contains(date::floor<date::days>(e.start))) {
            view.calendars.insert("Notion Calendar");
            break;
        }
    view.event_dialog = content.find("\nPropose new time\n") != std::string_view::npos ||
                        content.find("\nOrganizer\n") != std::string_view::npos ||
                        content.find("\nDefault visibility\n") != std::string_view::npos;
    return view;
}

}  // namespace tarnwick::calendar
