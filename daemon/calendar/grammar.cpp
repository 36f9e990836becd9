#include "daemon/calendar/grammar.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "base/unicode.h"
#include "daemon/calendar/source_app.h"

namespace tarnwick::calendar {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};

const std::string kMonthsAlt =
    "January|February|March|April|May|June|July|August|September|October|November|December";
const std::string kWeekdaysAlt = "Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday";
const std::string kTime = R"(\d{1,2}(?::\d{2})?(?:am|pm)|\d{1,2}:\d{2})";
const std::string kDate = "(?:" + kMonthsAlt + R"() \d{1,2}, \d{4})";

Regex build(const std::string& pattern) {
    auto r = Regex::compile(pattern);
    // The patterns are fixed texts; one that does not compile is a
    // programming error, not bad input.
    if (!r) throw std::logic_error("calendar grammar");
    return std::move(*r);
}

CalendarGrammar build_grammar() {
    return CalendarGrammar{
        build("^(?:All day|(?P<from>" + kTime + ") to (?P<to>" + kTime + ")|(?P<from_date>" + kDate +
              ") at (?P<from_clock>" + kTime + ") to (?P<to_date>" + kDate + ") at (?P<to_clock>" + kTime + ")|" +
              kDate + " to " + kDate +
              "), (?P<rest>.+?)(?:, (?:No location|Location: .*?))?(?:, Color: [^,]+)?,(?: (?P<month>" + kMonthsAlt +
              R"() (?P<day>\d{1,2})(?: – (?:(?P<last_month>)" + kMonthsAlt +
              R"() )?(?P<last_day>\d{1,2}))?, (?P<year>\d{4}))?$)"),
        build(R"(^(?:(?:No|\d+) (?:all day )?events?, |All day, |(?:)" + kTime + ") to |" + kDate + " (?:at|to) )"),
        build(R"(^(?P<n>No|\d+) (?P<all_day>all day )?events?, (?:)" + kWeekdaysAlt + "), (?P<month>" + kMonthsAlt +
              R"() (?P<day>\d{1,2})(?:, today)?$)"),
        build(R"(^(?P<n>No|\d+) (?P<all_day>all day )?events?, (?P<column>.+)$)"),
        build(R"((?:(?P<days>\d+) days, starting (?:)" + kWeekdaysAlt + "), |Week of |Schedule starting (?:" +
              kWeekdaysAlt + "), |(?P<one_day>(?:" + kWeekdaysAlt + ")), |^)(?P<month>" + kMonthsAlt +
              R"() (?:(?P<day>\d{1,2}), )?(?P<year>\d{4})(?:, today)?, \d+ events?$)"),
        build(R"(Google Account: [^\n(]*\((?P<email>[^()\s]+@[^()\s]+)\))"),
        build(R"(^GMT(?:(?P<sign>[+-])(?P<hours>\d{1,2})(?::?(?P<minutes>\d{2}))?)?$)"),
        build(kDate + ".|(?:^|[ ,])(?:" + kTime + ") to (?:" + kTime + R"(), |(?:No|\d+) (?:all day )?events?, )"),
    };
}

std::optional<Date> date_from_groups(const Regex& re, const RegexMatch& m, std::string_view subject) {
    auto y = named_group(re, m, subject, "year");
    auto mo = named_group(re, m, subject, "month");
    auto d = named_group(re, m, subject, "day");
    if (!y || !mo || !d) return std::nullopt;
    auto year = read_signed(*y);
    auto month = month_number(*mo);
    auto day = read_unsigned(*d);
    if (!year || month == 0 || !day) return std::nullopt;
    return make_date(*year, month, *day);
}

}  // namespace

std::optional<std::string_view> named_group(const Regex& re, const RegexMatch& m, std::string_view subject,
                                            std::string_view name) {
    auto i = re.group_index(name);
    if (!i || *i >= m.groups.size() || !m.groups[*i].matched()) return std::nullopt;
    return m.group(subject, *i);
}

std::optional<Date> make_date(std::int64_t y, unsigned m, std::uint64_t d) {
    if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    date::year_month_day ymd{date::year{static_cast<int>(y)}, date::month{m}, date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    return Date{date::local_days{ymd}};
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<std::int64_t> read_signed(std::string_view s) {
    bool negative = false;
    if (s.starts_with('-')) {
        negative = true;
        s.remove_prefix(1);
    } else if (s.starts_with('+')) {
        s.remove_prefix(1);
    }
    if (s.empty() || s.starts_with('+')) return std::nullopt;
    auto u = read_unsigned(s);
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!u || *u > limit + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return *u == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*u);
    return static_cast<std::int64_t>(*u);
}

unsigned month_number(std::string_view name) {
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == name) return i + 1;
    return 0;
}

const CalendarGrammar& calendar_grammar() {
    static const CalendarGrammar g = build_grammar();
    return g;
}

std::optional<std::int32_t> parse_clock(std::string_view text) {
    std::string t = text::to_lower_ascii(text);
    std::string_view rest = t;
    int suffix = 0;  // 1 am, 2 pm
    if (rest.size() >= 2 && (rest.ends_with("am") || rest.ends_with("pm"))) {
        suffix = rest.ends_with("am") ? 1 : 2;
        rest.remove_suffix(2);
    }
    std::string_view hour_text = rest, minute_text = "0";
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        hour_text = rest.substr(0, colon);
        minute_text = rest.substr(colon + 1);
        if (minute_text.empty()) return std::nullopt;
    }
    if (hour_text.empty()) return std::nullopt;
    auto hour = read_unsigned(hour_text);
    auto minute = read_unsigned(minute_text);
    if (!hour || !minute) return std::nullopt;
    std::uint64_t h = *hour;
    if (suffix != 0) {
        if (h < 1 || h > 12) return std::nullopt;
        h = h % 12 + (suffix == 2 ? 12 : 0);
    }
    if (h > 23 || *minute > 59) return std::nullopt;
    return static_cast<std::int32_t>(h * 3600 + *minute * 60);
}

std::optional<DateTime> parse_date_at_clock(std::optional<std::string_view> date_text,
                                            std::optional<std::string_view> clock) {
    if (!date_text || !clock) return std::nullopt;
    auto comma = date_text->find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    auto year = read_signed(date_text->substr(comma + 2));
    auto month_day = date_text->substr(0, comma);
    auto space = month_day.find(' ');
    if (!year || space == std::string_view::npos) return std::nullopt;
    auto month = month_number(month_day.substr(0, space));
    auto day = read_unsigned(month_day.substr(space + 1));
    if (month == 0 || !day) return std::nullopt;
    auto d = make_date(*year, month, *day);
    auto t = parse_clock(*clock);
    if (!d || !t) return std::nullopt;
    return DateTime{*d} + std::chrono::seconds(*t);
}

std::optional<Date> nearest_date(unsigned month, unsigned day, Date reference) {
    if (month > 12 || day > 31) return std::nullopt;
    const int year = static_cast<int>(date::year_month_day{reference}.year());
    std::optional<Date> best;
    for (int y : {year - 1, year, year + 1}) {
        auto candidate = make_date(y, month, day);
        if (!candidate) continue;
        auto distance = [&](Date d) { return std::abs((d - reference).count()); };
        // Candidates come in ascending order, so keeping the first of equal
        // distance keeps the earlier date.
        if (!best || distance(*candidate) < distance(*best)) best = candidate;
    }
    return best;
}

bool is_cancelled_title(std::string_view title) {
    const auto lowered = text::to_lower(title);
    for (std::string_view prefix : {"cancelled:", "canceled:", "inställt:", "avbokat:", "avbokad:"})
        if (lowered.starts_with(prefix)) return true;
    return false;
}

std::optional<EventLabel> parse_event_label(std::string_view label) {
    const auto& g = calendar_grammar();
    const Regex& re = g.event;
    auto m = re.search(label);
    if (!m) return std::nullopt;
    auto grp = [&](std::string_view name) { return named_group(re, *m, label, name); };

    EventLabel out;
    if (grp("from") && grp("to")) {
        auto day = date_from_groups(re, *m, label);
        auto from = parse_clock(*grp("from"));
        auto to = parse_clock(*grp("to"));
        if (!day || !from || !to) return std::nullopt;
        DateTime start = DateTime{*day} + std::chrono::seconds(*from);
        DateTime end = DateTime{*day} + std::chrono::seconds(*to);
        if (*to <= *from) end += date::days{1};
        out.when = Timed{start, end};
    } else if (grp("from_date")) {
        auto start = parse_date_at_clock(grp("from_date"), grp("from_clock"));
        auto end = parse_date_at_clock(grp("to_date"), grp("to_clock"));
        if (!start || !end || *end <= *start) return std::nullopt;
        out.when = Timed{*start, *end};
    } else {
        auto first = date_from_groups(re, *m, label);
        if (!first) {
            out.when = Undated{};
        } else {
            out.when = AllDay{*first, *first};
            if (auto last_day = grp("last_day")) {
                auto d = read_unsigned(*last_day);
                auto last_month = grp("last_month");
                unsigned month = last_month ? month_number(*last_month)
                                            : static_cast<unsigned>(date::year_month_day{*first}.month());
                if (d && *d <= 31) {
                    auto candidate = nearest_date(month, static_cast<unsigned>(*d), *first);
                    if (candidate && *candidate >= *first) out.when = AllDay{*first, *candidate};
                }
            }
        }
    }

    const auto rest_index = re.group_index("rest");
    const auto rest_span = m->groups[*rest_index];
    const std::string_view rest = label.substr(rest_span.start, rest_span.end - rest_span.start);
    const std::string_view suffix = label.substr(rest_span.start);
    if (g.boundary.search(suffix)) return std::nullopt;
    auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto p = suffix.find(needle); p != std::string_view::npos; p = suffix.find(needle, p + 1)) ++n;
        return n;
    };
    if (count(", No location") + count(", Location: ") > 1) return std::nullopt;

    std::vector<std::string_view> parts;
    for (std::size_t pos = 0;;) {
        auto next = rest.find(", ", pos);
        parts.push_back(rest.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 2;
    }
    out.status = EventStatus::active;
    const std::string_view last = parts.back();
    std::optional<EventStatus> answered;
    if (last == "Accepted") answered = EventStatus::active;
    else if (last == "Needs RSVP" || last == "Tentative" || last == "Maybe") answered = EventStatus::tentative;
    else if (last == "Declined") answered = EventStatus::cancelled;
    if (answered) {
        if (parts.size() == 1) return std::nullopt;
        parts.pop_back();
        out.status = *answered;
    }
    std::string_view calendar = parts.back();
    parts.pop_back();
    if (calendar.starts_with("Calendar: ")) calendar.remove_prefix(10);
    out.calendar = std::string(text::trim_ws(calendar));
    while (!parts.empty() && parts.back() == "Everyone else has declined") parts.pop_back();
    std::string title;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) title += ", ";
        title += parts[i];
    }
    out.title = std::string(text::trim_ws(title));
    if (out.title.empty() || out.calendar.empty()) return std::nullopt;
    if (is_cancelled_title(out.title)) out.status = EventStatus::cancelled;
    out.appointment_schedule = out.title.starts_with("appointment schedule: ");
    return out;
}

std::optional<std::string> google_account_key(std::string_view page_text) {
    const auto& re = calendar_grammar().account;
    auto m = re.search(page_text);
    if (!m) return std::nullopt;
    auto email = named_group(re, *m, page_text, "email");
    if (!email) return std::nullopt;
    return "google:" + text::to_lower(*email);
}

std::optional<std::string> google_calendar_page_key(std::string_view app, std::optional<std::string_view> address) {
    if (!address) return std::nullopt;
    auto url = parse_url(*address);
    if (!url || url->host != kGoogleCalendarHost || !url->path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> segments;
    std::string_view path = std::string_view(url->path).substr(1);
    for (std::size_t pos = 0; segments.size() < 3;) {
        auto next = path.find('/', pos);
        segments.push_back(path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    if (segments.size() < 3 || segments[0] != "calendar" || segments[1] != "u" || segments[2].empty()) return std::nullopt;
    for (char c : segments[2])
        if (c < '0' || c > '9') return std::nullopt;
    return text::to_lower(app) + "|" + url->host + "/u/" + std::string(segments[2]);
}

std::vector<std::int32_t> gmt_offsets(const std::vector<std::string_view>& texts) {
    const auto& re = calendar_grammar().gmt_offset;
    std::vector<std::int32_t> out;
    for (auto t : texts) {
        auto m = re.search(t);
        if (!m) continue;
        auto hours = named_group(re, *m, t, "hours");
        auto minutes = named_group(re, *m, t, "minutes");
        auto sign = named_group(re, *m, t, "sign");
        auto h = hours ? read_unsigned(*hours) : std::optional<std::uint64_t>(0);
        auto mi = minutes ? read_unsigned(*minutes) : std::optional<std::uint64_t>(0);
        if (!h || !mi || *h >= 15 || *mi >= 60) continue;
        const std::int32_t s = (sign && *sign == "-") ? -1 : 1;
        out.push_back(s * static_cast<std::int32_t>(*h * 3600 + *mi * 60));
    }
    return out;
}

}  // namespace tarnwick::calendar
